// The scripting object's frame: version, get_last_error, GetCurrentDir, the -7 answer of every
// other member before `create`, and `create` itself (twice).

// Every member that waits for `create`, with arguments that would otherwise work.
function membersBeforeCreate(o) {
  return [
    { name: "get_list_info_size", call: function () { return plugin.get_list_info_size(); } },
    { name: "get_list_info", call: function () { return plugin.get_list_info(0, o); } },
    { name: "get_list_keys_size", call: function () { return plugin.get_list_keys_size(TEST.scope, TEST.pin); } },
    { name: "get_list_keys", call: function () { return plugin.get_list_keys(0, o); } },
    { name: "get_list_certs_size", call: function () { return plugin.get_list_certs_size(TEST.scope); } },
    { name: "get_list_certs", call: function () { return plugin.get_list_certs(0, o); } },
    { name: "sign", call: function () { return plugin.sign(TEST.signer, TEST.pin, { data: "x" }, 1, 0, 1, 3, o); } },
    { name: "verify", call: function () { return plugin.verify(TEST.scope, { sign_base64: "AA==" }, 3, { data: "x" }, 1, 0); } },
    { name: "hash", call: function () { return plugin.hash(TEST.scope, { data: "abc" }, 1, 1, o); } }
  ];
}

assert.equal(plugin.version, "2.0.6.0");
assert.equal(plugin.get_last_error(), 0, "the last error starts at 0");
assert.equal(plugin.GetCurrentDir(), TEST.pluginDir, "the ready step moved into the plug-in's folder");

var untouched = {};
eachCase(membersBeforeCreate(untouched), function (c) {
  assert.equal(c.call(), -7, c.name);
  assert.equal(plugin.get_last_error(), 0, "last error unchanged");
});
assert.equal(assert.keys(untouched), "", "nothing written before create");

// version is read-only: an assignment is no error and changes nothing.
plugin.version = "9.9.9.9";
assert.equal(plugin.version, "2.0.6.0");

assert.equal(plugin.create(), 0);
assert.equal(plugin.get_last_error(), 0);
assert.equal(plugin.create(), 0, "a second create");
assert.equal(plugin.version, "2.0.6.0");
assert.equal(plugin.GetCurrentDir(), TEST.pluginDir);

// A new object starts with empty lists and an empty certificate table.
eachCase([
  { name: "info", call: function (o) { return plugin.get_list_info(0, o); } },
  { name: "keys", call: function (o) { return plugin.get_list_keys(0, o); } },
  { name: "certs", call: function (o) { return plugin.get_list_certs(0, o); } }
], function (c) {
  var o = {};
  assert.equal(c.call(o), -1);
  assert.equal(plugin.get_last_error(), 5);
  assert.equal(assert.keys(o), "");
});
eachCase([1, 0, 1024], function (handle) {
  assert.equal(plugin.verify(TEST.scope, { sign_base64: "AAAA" }, 1, { data: "x" }, 1, handle), -1);
  assert.equal(plugin.get_last_error(), 9, "handle " + handle + " names no certificate");
});

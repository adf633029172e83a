// The configuration holds no crypto record: `create` fails with the core's code and every other
// member keeps answering -7, leaving that code in place. A later `create` tries again.
assert.equal(plugin.create(), -1);
assert.equal(plugin.get_last_error(), 2, "configuration error");

var o = {};
eachCase([
  function () { return plugin.get_list_info_size(); },
  function () { return plugin.get_list_keys(0, o); },
  function () { return plugin.sign(TEST.signer, TEST.pin, { data: "x" }, 1, 0, 1, 3, o); },
  function () { return plugin.verify(TEST.scope, { sign_base64: "AA==" }, 3, { data: "x" }, 1, 0); },
  function () { return plugin.hash(TEST.scope, { data: "abc" }, 1, 1, o); }
], function (call) {
  assert.equal(call(), -7);
  assert.equal(plugin.get_last_error(), 2, "last error unchanged");
});
assert.equal(assert.keys(o), "");

assert.equal(plugin.create(), -1, "create calls the core library again");
assert.equal(plugin.get_last_error(), 2);
assert.equal(plugin.version, "2.0.6.0");
assert.equal(plugin.GetCurrentDir(), TEST.pluginDir);

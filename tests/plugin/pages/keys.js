// Key pairs from a page on the empty token of slot 1: "keep" is generated and renamed to "kept",
// "gone" is generated and deleted. The test then lists the token's objects with pkcs11-tool.
assert.equal(plugin.create(), 0);

function key(id) {
  return TEST.emptyScope + "/" + id;
}
function keyIds(scope) {
  var n = plugin.get_list_keys_size(scope, TEST.pin);
  var ids = [];
  for (var i = 0; i < n; i++) {
    var k = {};
    assert.equal(plugin.get_list_keys(i, k), 0);
    ids.push(k.id);
  }
  return ids.sort().join(",");
}
var wrongPin = "00000000";

eachCase([
  { name: "generate keep", call: function () { return plugin.key_gen(key("keep"), TEST.pin); }, error: 0 },
  { name: "generate gone", call: function () { return plugin.key_gen(key("gone"), TEST.pin); }, error: 0 },
  // The store refuses a key id that a key already has.
  { name: "generate keep again", call: function () { return plugin.key_gen(key("keep"), TEST.pin); }, error: 1 },
  { name: "generate with a wrong PIN", call: function () { return plugin.key_gen(key("other"), wrongPin); }, error: 160 },
  { name: "generate for an unknown alias", call: function () { return plugin.key_gen("nope/1/x", TEST.pin); }, error: 10 },
  { name: "rename keep", call: function () { return plugin.p11_key_rename(key("keep"), "kept", TEST.pin); }, error: 0 },
  { name: "rename onto a taken id", call: function () { return plugin.p11_key_rename(key("kept"), "gone", TEST.pin); }, error: 1 },
  { name: "rename what is not there", call: function () { return plugin.p11_key_rename(key("keep"), "x", TEST.pin); }, error: 10 },
  { name: "rename with a wrong PIN", call: function () { return plugin.p11_key_rename(key("kept"), "x", wrongPin); }, error: 160 },
  { name: "delete with a wrong PIN", call: function () { return plugin.key_delete(key("gone"), wrongPin); }, error: 160 },
  { name: "delete gone", call: function () { return plugin.key_delete(key("gone"), TEST.pin); }, error: 0 },
  { name: "delete gone again", call: function () { return plugin.key_delete(key("gone"), TEST.pin); }, error: 10 }
], function (c) {
  assert.equal(c.call(), c.error === 0 ? 0 : -1);
  assert.equal(plugin.get_last_error(), c.error);
});

// The PIN reaches the core as it is, empty too: the token then refuses to make a private key.
assert.equal(plugin.key_gen(key("nopin"), ""), -1);
assert.notEqual(plugin.get_last_error(), 0);

assert.equal(keyIds(TEST.emptyScope), "kept");
assert.equal(keyIds(TEST.scope), "bare,signer", "the other token is untouched");

// Token administration from a page on the token of slot 1: initialised anew with the label "page
// token", then its user and SO PINs changed and the SO PIN checked. The test then uses the token
// with pkcs11-tool and the new PINs.
assert.equal(plugin.create(), 0);
var slot = TEST.emptyScope;
var wrong = "00000000";

eachCase([
  { name: "initialise", call: function () { return plugin.p11_init(slot, "page token", "11112222", TEST.soPin); }, error: 0 },
  { name: "initialise with a wrong SO PIN", call: function () { return plugin.p11_init(slot, "other", "11112222", wrong); }, error: 160 },
  { name: "initialise a slot without a token", call: function () { return plugin.p11_init("soft/2", "none", "11112222", TEST.soPin); }, notZero: true },
  { name: "user PIN", call: function () { return plugin.p11_pin_change(slot, 0, "11112222", "33334444"); }, error: 0 },
  { name: "user PIN with a wrong current one", call: function () { return plugin.p11_pin_change(slot, 0, wrong, "55556666"); }, error: 160 },
  { name: "user PIN too short", call: function () { return plugin.p11_pin_change(slot, 0, "33334444", "12"); }, error: 162 },
  // A PIN is refused whole, never cut at a NUL or given with "?" for what code page 1251 lacks.
  { name: "new user PIN with a NUL inside", call: function () { return plugin.p11_pin_change(slot, 0, "33334444", "abcd\u0000" + new Array(43).join("x")); }, error: 5 },
  { name: "new user PIN outside 1251", call: function () { return plugin.p11_pin_change(slot, 0, "33334444", "\u65e5\u672c\u8a9e\u65e5\u672c"); }, error: 162 },
  { name: "current user PIN with a NUL inside", call: function () { return plugin.p11_pin_change(slot, 0, "33334444\u0000x", "55556666"); }, error: 5 },
  { name: "log in with a PIN outside 1251", call: function () { return plugin.get_list_keys_size(slot, "\u0391\u0392\u0393\u0394\u0395"); }, error: 162 },
  { name: "initialise with a user PIN cut by a NUL", call: function () { return plugin.p11_init(slot, "cut", "1111\u00002222", TEST.soPin); }, error: 5 },
  { name: "SO PIN", call: function () { return plugin.p11_pin_change(slot, 1, TEST.soPin, "77776666"); }, error: 0 },
  { name: "PIN type 7", call: function () { return plugin.p11_pin_change(slot, 7, "33334444", "55556666"); }, error: 16 },
  { name: "unlock", call: function () { return plugin.p11_pin_unlock(slot, "77776666"); }, error: 0 },
  { name: "unlock with the old SO PIN", call: function () { return plugin.p11_pin_unlock(slot, TEST.soPin); }, error: 160 },
  { name: "unlock of an unknown alias", call: function () { return plugin.p11_pin_unlock("nope/1", "77776666"); }, error: 10 }
], function (c) {
  var rc = c.call();
  var error = plugin.get_last_error();
  if (c.notZero) {
    assert.equal(rc, -1);
    assert.notEqual(error, 0);
    return;
  }
  assert.equal(rc, c.error === 0 ? 0 : -1);
  assert.equal(error, c.error);
});

// The token works with the new user PIN only; the other token is untouched.
assert.equal(plugin.get_list_keys_size(slot, "11112222"), -1, "the old user PIN");
assert.equal(plugin.get_last_error(), 160);
assert.equal(plugin.key_gen(slot + "/after", "33334444"), 0);
assert.equal(plugin.get_list_keys_size(slot, "33334444"), 1);
assert.equal(plugin.get_list_keys_size(TEST.scope, TEST.pin), 2);

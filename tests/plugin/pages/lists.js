// Listing: crypto scopes, keys and certificates of the software token (slot 0: "signer" with a
// certificate and "bare" without; slot 1: no key; slots 2 and 3 without a token).
assert.equal(plugin.create(), 0);

function refused(call, label) {
  var o = {};
  assert.equal(call(o), -1, label);
  assert.equal(plugin.get_last_error(), 5, label);
  assert.equal(assert.keys(o), "", label + ": nothing written");
}

// ---- scopes
var n = plugin.get_list_info_size();
assert.equal(n, 2);
assert.equal(plugin.get_last_error(), 0);
var scopes = [];
for (var i = 0; i < n; i++) {
  var s = {};
  assert.equal(plugin.get_list_info(i, s), 0);
  scopes.push(s);
}
eachCase([{ index: 0, num: "0" }, { index: 1, num: "1" }], function (c) {
  var s = scopes[c.index];
  assert.equal(assert.keys(s), "alias,description,name,num,path,serial_number,type");
  assert.equal(s.alias, "soft");
  assert.equal(s.name, "Soft token");
  assert.equal(s.type, "pkcs11");
  assert.equal(s.path, TEST.modulePath);
  assert.equal(s.num, c.num);
  assert.equal(s.description, "softgost slot " + c.num);
  assert.ok(s.serial_number.length > 0, "token serial number");
});
assert.notEqual(scopes[0].serial_number, scopes[1].serial_number);
eachCase([-1, n, 2147483647], function (index) {
  refused(function (o) { return plugin.get_list_info(index, o); }, "scope index " + index);
});

// ---- keys
assert.equal(plugin.get_list_keys_size(TEST.scope, TEST.pin), 2);
var keys = {};
for (i = 0; i < 2; i++) {
  var k = {};
  assert.equal(plugin.get_list_keys(i, k), 0);
  keys[k.id] = k;
}
assert.equal(plugin.get_last_error(), 0, "the size call's result stays");
assert.equal(assert.keys(keys), "bare,signer");
assert.equal(assert.keys(keys.signer),
  "alias,cert_issuer,cert_sn,cert_subject,cert_valid_from,cert_valid_to,description,id,name,num,path,serial_number,type");
assert.equal(keys.signer.cert_subject, "commonName = Ivan Signer\norganizationName = Plugin Test");
assert.equal(keys.signer.cert_issuer, "commonName = Plugin Test CA");
assert.equal(keys.signer.cert_sn, "1F:2E");
assert.ok(/GMT$/.test(keys.signer.cert_valid_from) && /GMT$/.test(keys.signer.cert_valid_to), "validity");
eachCase(["cert_issuer", "cert_subject", "cert_valid_from", "cert_valid_to", "cert_sn"], function (name) {
  assert.equal(keys.bare[name], "", "a key without certificate: " + name);
});
eachCase(["signer", "bare"], function (id) {
  assert.equal(keys[id].alias, "soft");
  assert.equal(keys[id].num, "0");
  assert.equal(keys[id].serial_number, scopes[0].serial_number, "the scope's serial number beside cert_sn");
});
eachCase([-1, 2], function (index) {
  refused(function (o) { return plugin.get_list_keys(index, o); }, "key index " + index);
});

// A failed or another size call replaces the kept list.
eachCase([
  { name: "wrong PIN", scope: TEST.scope, pin: "00000000", result: -1, error: 160 },
  { name: "empty PIN", scope: TEST.scope, pin: "", result: -1, error: 5 },
  { name: "unknown alias", scope: "nope/0", pin: TEST.pin, result: -1, error: 10 },
  { name: "scope without keys", scope: TEST.emptyScope, pin: TEST.pin, result: 0, error: 0 }
], function (c) {
  assert.equal(plugin.get_list_keys_size(TEST.scope, TEST.pin), 2, "refilled");
  assert.equal(plugin.get_list_keys_size(c.scope, c.pin), c.result);
  assert.equal(plugin.get_last_error(), c.error);
  refused(function (o) { return plugin.get_list_keys(0, o); }, "index 0 after " + c.name);
});

// ---- certificates
assert.equal(plugin.get_list_certs_size(TEST.scope), 1);
var c0 = {};
refused(function (o) { return plugin.get_list_certs(1, o); }, "certificate index 1");
assert.equal(plugin.get_list_certs(0, c0), 0);
assert.equal(assert.keys(c0), "cert_issuer,cert_sn,cert_subject,cert_valid_from,cert_valid_to,id");
assert.equal(c0.id, "signer");
assert.equal(c0.cert_subject, keys.signer.cert_subject);
assert.equal(c0.cert_valid_to, keys.signer.cert_valid_to);
assert.equal(plugin.get_list_certs_size(TEST.emptyScope), 0);
refused(function (o) { return plugin.get_list_certs(0, o); }, "certificates of an empty scope");
assert.equal(plugin.get_list_certs_size("nope/0"), -1);
assert.equal(plugin.get_last_error(), 10);

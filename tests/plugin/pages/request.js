// Certificate requests for a key pair that the page generates on the token of slot 1 ("holder").
// The requests go to the test as "REF req_pem <base64>" (the PEM body) and "REF req_base64
// <base64>"; the test checks them with `openssl req -verify -engine gost` and has a CA issue the
// certificate that pages/certificates.js uses.
assert.equal(plugin.create(), 0);
assert.equal(plugin.key_gen(TEST.holder, TEST.pin), 0);

var usages = "clientAuth,emailProtection";
var policies = "1.2.643.100.113.1,1.2.643.100.113.2";
var tool = "СКЗИ «Тест-2»";
// 268 as a type keeps its low byte, 12: UTF8String.
function subject() {
  return {
    oids_count: 5,
    oid_1: "commonName", oid_type_1: 268, value_1: "Иван Петров",
    oid_2: "2.5.4.10", oid_type_2: 12, value_2: "ООО «Ромашка»",
    oid_3: "countryName", oid_type_3: 19, value_3: "RU",
    oid_4: "emailAddress", oid_type_4: 22, value_4: "ivan@example.ru",
    oid_5: "1.2.643.3.131.1.1", oid_type_5: 18, value_5: "772468013579"
  };
}
function request(format, fields, out) {
  return plugin.req_gen(TEST.holder, TEST.pin, fields || subject(), usages, policies, tool, format, out);
}

var pem = {};
assert.equal(request(1, null, pem), 0);
assert.equal(plugin.get_last_error(), 0);
assert.equal(assert.keys(pem), "req_pem,req_pem_length");
assert.equal(pem.req_pem_length, pem.req_pem.length);
var lines = pem.req_pem.split("\n");
assert.equal(lines[0], "-----BEGIN CERTIFICATE REQUEST-----");
assert.equal(lines[lines.length - 2], "-----END CERTIFICATE REQUEST-----");
assert.equal(lines[lines.length - 1], "", "the text ends with a line feed");
print("REF req_pem " + lines.slice(1, lines.length - 2).join(""));

var b64 = {};
assert.equal(request(2, null, b64), 0);
assert.equal(assert.keys(b64), "req_base64,req_base64_length");
assert.equal(b64.req_base64_length, b64.req_base64.length);
assert.ok(/^[A-Za-z0-9+\/]+=*$/.test(b64.req_base64), "Base64 without line breaks");
print("REF req_base64 " + b64.req_base64);

// The longest texts that fit the subject record: an oid of 127 bytes and a value of 511
// characters reach the core (which then writes the result properties, whatever it answers).
var long127 = new Array(128).join("1");
var value511 = new Array(512).join("Ж");
eachCase([
  { name: "oid of 127 bytes", fields: { oids_count: 1, oid_1: "1.2." + long127.substring(4), oid_type_1: 12, value_1: "x" } },
  { name: "value of 511 characters", fields: { oids_count: 1, oid_1: "2.5.4.13", oid_type_1: 12, value_1: value511 }, error: 0 }
], function (c) {
  var out = {};
  var rc = request(1, c.fields, out);
  assert.equal(assert.keys(out), "req_pem,req_pem_length", "the core was called");
  if (c.error !== undefined) {
    assert.equal(rc, 0);
    assert.equal(plugin.get_last_error(), c.error);
  }
});

// Refused by the plug-in: nothing written, the core not called.
function tooMany() {
  var f = { oids_count: 257 };
  for (var k = 1; k <= 257; k++) {
    f["oid_" + k] = "2.5.4.3";
    f["oid_type_" + k] = 12;
    f["value_" + k] = "x";
  }
  return f;
}
eachCase([
  { name: "format 0 (DER)", format: 0, error: 17 },
  { name: "format 3", format: 3, error: 17 },
  { name: "no value_2", format: 1, fields: { oids_count: 2, oid_1: "2.5.4.3", oid_type_1: 12, value_1: "a", oid_2: "2.5.4.3", oid_type_2: 12 }, error: 5 },
  { name: "no oids_count", format: 1, fields: { oid_1: "2.5.4.3", oid_type_1: 12, value_1: "a" }, error: 5 },
  { name: "oids_count as text", format: 1, fields: { oids_count: "1", oid_1: "2.5.4.3", oid_type_1: 12, value_1: "a" }, error: 5 },
  { name: "oid_type as text", format: 1, fields: { oids_count: 1, oid_1: "2.5.4.3", oid_type_1: "12", value_1: "a" }, error: 5 },
  { name: "257 entries", format: 1, fields: tooMany(), error: 5 },
  { name: "oid of 128 bytes", format: 1, fields: { oids_count: 1, oid_1: "1.2." + long127.substring(3), oid_type_1: 12, value_1: "a" }, error: 5 },
  { name: "value of 512 characters", format: 1, fields: { oids_count: 1, oid_1: "2.5.4.3", oid_type_1: 12, value_1: value511 + "Ж" }, error: 5 },
  { name: "NUL inside a value", format: 1, fields: { oids_count: 1, oid_1: "2.5.4.3", oid_type_1: 12, value_1: "Bank\u0000Evil" }, error: 5 },
  { name: "NUL inside an oid", format: 1, fields: { oids_count: 1, oid_1: "2.5.4.3\u0000.1", oid_type_1: 12, value_1: "a" }, error: 5 },
  { name: "subject null", format: 1, fields: null, nullSubject: true, error: 5 }
], function (c) {
  var out = {};
  var rc = plugin.req_gen(TEST.holder, TEST.pin, c.nullSubject ? null : c.fields || subject(), usages, policies, tool,
                          c.format, out);
  assert.equal(rc, -1);
  assert.equal(plugin.get_last_error(), c.error);
  assert.equal(assert.keys(out), "", "nothing written");
});

// Refused by the core: the properties say so (empty text, length 0).
var longPolicies = new Array(1025).join("1,");
eachCase([
  { name: "no entries", fields: { oids_count: 0 }, error: 5 },
  { name: "negative count", fields: { oids_count: -3 }, error: 5 },
  { name: "wrong PIN", pin: "00000000", error: 160 },
  { name: "no such key", container: TEST.emptyScope + "/nobody", error: 1 },
  { name: "blank in the policies", policies: "1.2.643.100.113.1, 1.2.643.100.113.2", error: 1 },
  { name: "policies of 2048 bytes", policies: longPolicies, error: 5 }
], function (c) {
  var out = {};
  var rc = plugin.req_gen(c.container || TEST.holder, c.pin || TEST.pin, c.fields || subject(), usages,
                          c.policies || policies, tool, 1, out);
  assert.equal(rc, -1);
  assert.equal(plugin.get_last_error(), c.error);
  assert.equal(assert.keys(out), "req_pem,req_pem_length");
  assert.equal(out.req_pem, "");
  assert.equal(out.req_pem_length, 0);
});

// Empty extension texts give a request with key usage only.
var plain = {};
assert.equal(plugin.req_gen(TEST.holder, TEST.pin, subject(), "", "", "", 2, plain), 0);
print("REF req_plain " + plain.req_base64);

// hash against the reference digest: GOST R 34.11-94 (CryptoPro parameters) of "abc".
assert.equal(plugin.create(), 0);
var reference = "b285056dbf18d7392d7677369524dd14747459ed8143997e163b2986f92fd42c";
var referenceBase64 = "soUFbb8Y1zktdnc2lSTdFHR0We2BQ5l+Fjsphvkv1Cw=";

function hexOf(text) {
  var h = "";
  for (var i = 0; i < text.length; i++) h += (text.charCodeAt(i) < 16 ? "0" : "") + text.charCodeAt(i).toString(16);
  return h;
}
function hash(input, dataType, encode, container) {
  var out = {};
  var rc = plugin.hash(container || TEST.scope, input, dataType, encode, out);
  return { rc: rc, error: plugin.get_last_error(), out: out };
}

eachCase([
  { name: "text, Base64 result", input: { data: "abc" }, dataType: 1, encode: 1, text: referenceBase64 },
  { name: "Base64 input", input: { data_base64: "YWJj" }, dataType: 2, encode: 1, text: referenceBase64 },
  { name: "raw result keeps every byte", input: { data: "abc" }, dataType: 1, encode: 2, hex: reference },
  { name: "raw result, Base64 input", input: { data_base64: "YWJj" }, dataType: 2, encode: 2, hex: reference }
], function (c) {
  var r = hash(c.input, c.dataType, c.encode);
  assert.equal(r.rc, 0);
  assert.equal(r.error, 0);
  assert.equal(assert.keys(r.out), "hash_base64,hash_base64_length");
  if (c.text !== undefined) assert.equal(r.out.hash_base64, c.text);
  if (c.hex !== undefined) assert.equal(hexOf(r.out.hash_base64), c.hex);
  assert.equal(r.out.hash_base64_length, r.out.hash_base64.length);
});

// The text of input type 1 is hashed as UTF-8.
var asText = hash({ data: TEST.text }, 1, 1);
var asBytes = hash({ data_base64: TEST.textBase64 }, 2, 1);
assert.equal(asText.rc, 0);
assert.equal(asText.out.hash_base64, asBytes.out.hash_base64);

eachCase([
  { name: "input type 3", input: { data: "abc" }, dataType: 3, encode: 1, error: 17 },
  { name: "input type 4", input: { data_base64: "YWJj" }, dataType: 4, encode: 1, error: 17 },
  { name: "input type 5", input: { data_filename: TEST.dataFile }, dataType: 5, encode: 1, error: 17 },
  { name: "encode flag 0", input: { data: "abc" }, dataType: 1, encode: 0, error: 17 },
  { name: "empty data", input: { data: "" }, dataType: 1, encode: 1, error: 5 },
  { name: "no data property", input: { data_base64: "YWJj" }, dataType: 1, encode: 1, error: 5 },
  { name: "data of another kind", input: { data: {} }, dataType: 1, encode: 1, error: 5 },
  { name: "unknown alias", input: { data: "abc" }, dataType: 1, encode: 1, error: 10, container: "nope/0" }
], function (c) {
  var r = hash(c.input, c.dataType, c.encode, c.container);
  assert.equal(r.rc, -1);
  assert.equal(r.error, c.error);
  assert.equal(assert.keys(r.out), "");
});
// Base64 text without a single Base64 byte still reaches the core, which cannot digest nothing.
var nothing = hash({ data_base64: "!!!!" }, 2, 1);
assert.equal(nothing.rc, -1);
assert.notEqual(nothing.error, 0);
assert.equal(assert.keys(nothing.out), "");

// sign in each input and signature type (the CMS results go to the reference check as
// "REF <name> <base64>"), verify of them through the plug-in, and the refusals.
assert.equal(plugin.create(), 0);

function sign(input, dataType, encode, signatureType, pin) {
  var out = {};
  var rc = plugin.sign(TEST.signer, pin === undefined ? TEST.pin : pin, input, dataType, 0, encode, signatureType, out);
  return { rc: rc, error: plugin.get_last_error(), out: out };
}
function signed(input, dataType, encode, signatureType) {
  var r = sign(input, dataType, encode, signatureType);
  assert.equal(r.rc, 0, "sign " + dataType + "/" + signatureType);
  assert.equal(r.error, 0);
  assert.equal(assert.keys(r.out), "sign_base64,sign_base64_length");
  assert.equal(r.out.sign_base64_length, r.out.sign_base64.length, "length beside the text");
  return r.out;
}

// ---- CMS
var attached = signed({ data: TEST.text }, 1, 1, 3);
var detached = signed({ data: TEST.text }, 1, 1, 4);
var detached64 = signed({ data_base64: TEST.textBase64 }, 2, 1, 4);
var file = signed({ data_filename: TEST.dataFile }, 5, 1, 4);
print("REF attached " + attached.sign_base64);
print("REF detached " + detached.sign_base64);
print("REF detached_base64 " + detached64.sign_base64);
print("REF file " + file.sign_base64);

eachCase([
  { name: "attached", sig: attached, type: 3, input: { data: TEST.text }, dataType: 1 },
  { name: "detached", sig: detached, type: 4, input: { data: TEST.text }, dataType: 1 },
  { name: "detached over Base64", sig: detached64, type: 4, input: { data_base64: TEST.textBase64 }, dataType: 2 },
  { name: "the Base64 one over the text", sig: detached64, type: 4, input: { data: TEST.text }, dataType: 1 },
  { name: "file", sig: file, type: 4, input: { data_filename: TEST.dataFile }, dataType: 5 },
  { name: "CMS ignores the handle", sig: detached, type: 4, input: { data: TEST.text }, dataType: 1, handle: -5 }
], function (c) {
  assert.equal(plugin.verify(TEST.scope, c.sig, c.type, c.input, c.dataType, c.handle || 0), 0);
  assert.equal(plugin.get_last_error(), 0);
});

// Altered data or signature is refused.
// The signature value closes the structure: change one of its characters.
var flipped = attached.sign_base64.split("");
var at = flipped.length - 10;
flipped[at] = flipped[at] === "A" ? "B" : "A";
eachCase([
  { name: "changed message", sig: detached, type: 4, input: { data: TEST.text + "!" } },
  { name: "other message", sig: detached, type: 4, input: { data: "Платёж №8" } },
  { name: "changed signature", sig: { sign_base64: flipped.join("") }, type: 3, input: { data: TEST.text } }
], function (c) {
  assert.equal(plugin.verify(TEST.scope, c.sig, c.type, c.input, 1, 0), -1);
  assert.notEqual(plugin.get_last_error(), 0);
});

// ---- bare signatures
var b64 = signed({ data: TEST.text }, 1, 1, 1);
assert.equal(b64.sign_base64.length, 88);
assert.equal(signed({ data: TEST.text }, 1, 1, 2).sign_base64.length, 88, "reversed");
// Raw bytes (encode flag 2): every byte reaches the page as one character.
var raw = signed({ data: TEST.text }, 1, 2, 1).sign_base64;
assert.equal(raw.length, 64);
var high = 0;
for (var i = 0; i < raw.length; i++) {
  assert.ok(raw.charCodeAt(i) < 256, "one byte per character");
  if (raw.charCodeAt(i) >= 128) high++;
}
assert.ok(high > 0, "bytes above 0x7F are kept");
// The encode flag goes to the core unchanged: 2 asks CMS for Base64 text as well.
var cms2 = signed({ data: TEST.text }, 1, 2, 4);
assert.ok(/^[A-Za-z0-9+\/]+=*$/.test(cms2.sign_base64), "Base64 text");
assert.equal(plugin.verify(TEST.scope, cms2, 4, { data: TEST.text }, 1, 0), 0);
// A digest given as Base64 (input type 4), made by the plug-in's own hash.
var digest = {};
assert.equal(plugin.hash(TEST.scope, { data: TEST.text }, 1, 1, digest), 0);
assert.equal(signed({ data_base64: digest.hash_base64 }, 4, 1, 1).sign_base64.length, 88);
// A bare signature needs a certificate handle, and this object has loaded none.
assert.equal(plugin.verify(TEST.scope, b64, 1, { data: TEST.text }, 1, 1), -1);
assert.equal(plugin.get_last_error(), 9);

// ---- refusals: nothing written
eachCase([
  { name: "input type 3", input: { data: "x" }, dataType: 3, encode: 1, type: 1, error: 17 },
  { name: "input type 0", input: { data: "x" }, dataType: 0, encode: 1, type: 3, error: 17 },
  { name: "input type 6", input: { data: "x" }, dataType: 6, encode: 1, type: 3, error: 17 },
  { name: "encode flag 0", input: { data: "x" }, dataType: 1, encode: 0, type: 3, error: 17 },
  { name: "empty data", input: { data: "" }, dataType: 1, encode: 1, type: 3, error: 5 },
  { name: "no data property", input: {}, dataType: 1, encode: 1, type: 3, error: 5 },
  { name: "data of another kind", input: { data: 5 }, dataType: 1, encode: 1, type: 3, error: 5 },
  { name: "type 4 reads data_base64", input: { data: "x" }, dataType: 4, encode: 1, type: 1, error: 5 },
  { name: "digest into CMS", input: { data_base64: "AAAA" }, dataType: 4, encode: 1, type: 3, error: 14 },
  { name: "wrong PIN", input: { data: "x" }, dataType: 1, encode: 1, type: 3, error: 160, pin: "00000000" }
], function (c) {
  var r = sign(c.input, c.dataType, c.encode, c.type, c.pin);
  assert.equal(r.rc, -1);
  assert.equal(r.error, c.error);
  assert.equal(assert.keys(r.out), "");
});

// verify's own refusals
eachCase([
  { name: "input type 3", sig: detached, input: { data: "x" }, dataType: 3, error: 17 },
  { name: "empty input", sig: detached, input: { data: "" }, dataType: 1, error: 5 },
  { name: "no sign_base64", sig: {}, input: { data: "x" }, dataType: 1, error: 5 },
  { name: "empty sign_base64", sig: { sign_base64: "" }, input: { data: "x" }, dataType: 1, error: 5 },
  { name: "sign_base64 of no bytes", sig: { sign_base64: "!!!!" }, input: { data: "x" }, dataType: 1, error: 5 }
], function (c) {
  assert.equal(plugin.verify(TEST.scope, c.sig, 4, c.input, c.dataType, 0), -1);
  assert.equal(plugin.get_last_error(), c.error);
});

// Encryption for the certificate of "signer" (slot 0) with a sender key that the page generates
// on the token of slot 1, and decryption with the key of "signer": text with Cyrillic letters and
// binary data come back as they were; altered inputs are refused.
assert.equal(plugin.create(), 0);
var sender = TEST.emptyScope + "/sender";
assert.equal(plugin.key_gen(sender, TEST.pin), 0);
var recipient = plugin.load_x509_from_file(TEST.signerCertFile, 3);
assert.equal(plugin.get_last_error(), 0);

var alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Base64 of bytes given as the character codes 0-255 of a string.
function base64(bytes) {
  var out = "";
  for (var i = 0; i < bytes.length; i += 3) {
    var n = bytes.charCodeAt(i) << 16 | (i + 1 < bytes.length ? bytes.charCodeAt(i + 1) << 8 : 0) |
            (i + 2 < bytes.length ? bytes.charCodeAt(i + 2) : 0);
    out += alphabet.charAt(n >> 18) + alphabet.charAt(n >> 12 & 63) +
           (i + 1 < bytes.length ? alphabet.charAt(n >> 6 & 63) : "=") + (i + 2 < bytes.length ? alphabet.charAt(n & 63) : "=");
  }
  return out;
}
var binary = "";
for (var b = 0; b < 1000; b++) binary += String.fromCharCode((b * 7 + 3) & 255);

function encrypt(dataBase64, handle, objects) {
  var o = objects || { input: { data_base64: dataBase64 }, data: {}, key: {} };
  var rc = plugin.encrypt(sender, TEST.pin, handle === undefined ? recipient : handle, o.input, o.data, o.key);
  return { rc: rc, error: plugin.get_last_error(), data: o.data, key: o.key };
}
function decrypt(data, key, pin, container) {
  var out = {};
  var rc = plugin.decrypt(container || TEST.signer, pin || TEST.pin, recipient, data, key, out);
  return { rc: rc, error: plugin.get_last_error(), out: out };
}

var sealed = {};
eachCase([
  { name: "text with Cyrillic letters", data: TEST.textBase64, bytes: 16 },
  { name: "binary data", data: base64(binary), bytes: 1000 },
  { name: "one byte", data: "AA==", bytes: 1 }
], function (c) {
  var e = encrypt(c.data);
  assert.equal(e.rc, 0);
  assert.equal(e.error, 0);
  assert.equal(assert.keys(e.data), "enc_data_base64,enc_data_base64_length");
  assert.equal(assert.keys(e.key), "enc_key_base64,enc_key_base64_length");
  // As many cipher bytes as data bytes; the key blob is the IV and the 167-byte transport blob.
  assert.equal(e.data.enc_data_base64.length, 4 * Math.ceil(c.bytes / 3));
  assert.equal(e.data.enc_data_base64_length, e.data.enc_data_base64.length);
  assert.equal(atobOf(e.key.enc_key_base64).length, 175);
  assert.equal(e.key.enc_key_base64_length, e.key.enc_key_base64.length);
  // (A single byte may encrypt to itself.)
  if (c.bytes > 8) assert.notEqual(e.data.enc_data_base64, c.data, "encrypted");
  var d = decrypt(e.data, e.key);
  assert.equal(d.rc, 0);
  assert.equal(d.error, 0);
  assert.equal(assert.keys(d.out), "dec_data_base64,dec_data_base64_length");
  assert.equal(d.out.dec_data_base64, c.data, "decrypted");
  assert.equal(d.out.dec_data_base64_length, c.data.length);
  sealed[c.name] = e;
});
// A fresh session key each time.
assert.notEqual(encrypt(TEST.textBase64).key.enc_key_base64, sealed["text with Cyrillic letters"].key.enc_key_base64);

// One object may serve for all three.
var one = { data_base64: TEST.textBase64 };
var same = encrypt(null, undefined, { input: one, data: one, key: one });
assert.equal(same.rc, 0);
assert.equal(decrypt(one, one).out.dec_data_base64, TEST.textBase64);

// Decoding Base64 of bytes into a string of character codes 0-255.
function atobOf(text) {
  var bytes = "";
  var bits = 0, value = 0;
  for (var i = 0; i < text.length && text.charAt(i) !== "="; i++) {
    value = value << 6 | alphabet.indexOf(text.charAt(i));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += String.fromCharCode(value >> bits & 255);
    }
  }
  return bytes;
}
function altered(text, at) {
  var bytes = atobOf(text);
  return base64(bytes.substring(0, at) + String.fromCharCode(bytes.charCodeAt(at) ^ 1) + bytes.substring(at + 1));
}

var good = sealed["text with Cyrillic letters"];
// Altered ciphertext decrypts to other bytes: the cipher has no integrity of its own.
var changed = decrypt({ enc_data_base64: altered(good.data.enc_data_base64, 3) }, good.key);
assert.equal(changed.rc, 0);
assert.notEqual(changed.out.dec_data_base64, TEST.textBase64);

eachCase([
  { name: "altered transport blob", key: { enc_key_base64: altered(good.key.enc_key_base64, 100) } },
  { name: "altered UKM", key: { enc_key_base64: altered(good.key.enc_key_base64, 170) } },
  { name: "key blob of 8 bytes", key: { enc_key_base64: base64(atobOf(good.key.enc_key_base64).substring(0, 8)) } },
  { name: "key of another holder", container: TEST.bare }
], function (c) {
  var d = decrypt(good.data, c.key || good.key, null, c.container);
  assert.equal(d.rc, -1);
  assert.ok(d.error !== 0 && d.error !== 5, "the core's refusal: " + d.error);
  assert.equal(assert.keys(d.out), "");
});

// Refused before the core: nothing written.
eachCase([
  { name: "no data", input: {}, error: 5 },
  { name: "empty data", input: { data_base64: "" }, error: 5 },
  { name: "Base64 of no bytes", input: { data_base64: "!!!!" }, error: 5 },
  { name: "handle 0", input: { data_base64: "AA==" }, handle: 0, error: 9 },
  { name: "handle past the last", input: { data_base64: "AA==" }, handle: recipient + 1, error: 9 }
], function (c) {
  var o = { input: c.input, data: {}, key: {} };
  var e = encrypt(null, c.handle, o);
  assert.equal(e.rc, -1);
  assert.equal(e.error, c.error);
  assert.equal(assert.keys(e.data) + assert.keys(e.key), "");
});
eachCase([
  { name: "enc_key_base64 absent", data: good.data, key: {}, error: 5 },
  { name: "enc_data_base64 absent", data: {}, key: good.key, error: 5 },
  { name: "empty key", data: good.data, key: { enc_key_base64: "" }, error: 5 },
  { name: "key of no bytes", data: good.data, key: { enc_key_base64: "****" }, error: 5 }
], function (c) {
  var d = decrypt(c.data, c.key);
  assert.equal(d.rc, -1);
  assert.equal(d.error, c.error);
  assert.equal(assert.keys(d.out), "");
});
var noCert = {};
assert.equal(plugin.decrypt(TEST.signer, TEST.pin, 0, good.data, good.key, noCert), -1, "handle 0");
assert.equal(plugin.get_last_error(), 9);
assert.equal(plugin.decrypt(TEST.signer, "00000000", recipient, good.data, good.key, noCert), -1, "wrong PIN");
assert.equal(plugin.get_last_error(), 160);
assert.equal(assert.keys(noCert), "");

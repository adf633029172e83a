// Page code that runs while a method reads or writes the page's objects (getters and setters)
// and calls the plug-in again: the outer call works from its own copies of what it writes, and
// its result and last error stand whatever the nested call did.
assert.equal(plugin.create(), 0);

var nested = [];
// An object whose property `key` runs `call` (recording its result) the first time it is set.
function settingCalls(key, call) {
  var o = {}, value, done = false;
  Object.defineProperty(o, key, {
    enumerable: true,
    get: function () { return value; },
    set: function (v) {
      value = v;
      if (!done) {
        done = true;
        nested.push(call());
      }
    }
  });
  return o;
}
// An object whose property `key` holds `value` and runs `call` whenever it is read.
function readingCalls(key, value, call) {
  var o = {};
  Object.defineProperty(o, key, {
    enumerable: true,
    get: function () { nested.push(call()); return value; }
  });
  return o;
}
function same(actual, expected, label) {
  assert.equal(assert.keys(actual), assert.keys(expected), label + ": keys");
  for (var k in expected) assert.equal(actual[k], expected[k], label + ": " + k);
}
function expectNested(results, label) {
  assert.equal(nested.join(), results.join(), label + ": nested results");
  nested = [];
}
var wrongPin = "00000000";

// ---- index methods: a nested size call frees the list the entry came from
assert.equal(plugin.get_list_info_size(), 2);
var scope0 = {};
assert.equal(plugin.get_list_info(0, scope0), 0);
eachCase([
  { name: "refill", call: function () { return plugin.get_list_info_size(); }, result: 2 },
  { name: "failing key list", call: function () { return plugin.get_list_keys_size(TEST.scope, wrongPin); }, result: -1 }
], function (c) {
  var out = settingCalls("alias", c.call);
  assert.equal(plugin.get_list_info(0, out), 0);
  expectNested([c.result], c.name);
  same(out, scope0, c.name);
  assert.equal(plugin.get_last_error(), 0, c.name + ": the outer call's last error");
});

assert.equal(plugin.get_list_keys_size(TEST.scope, TEST.pin), 2);
var keys = [{}, {}];
assert.equal(plugin.get_list_keys(0, keys[0]), 0);
assert.equal(plugin.get_list_keys(1, keys[1]), 0);
var signerIndex = keys[0].id === "signer" ? 0 : 1;
// The nested call replaces the key list by an empty one, then by a failed one.
eachCase([
  { name: "another scope", key: "cert_subject", call: function () { return plugin.get_list_keys_size(TEST.emptyScope, TEST.pin); }, result: 0 },
  { name: "wrong PIN", key: "serial_number", call: function () { return plugin.get_list_keys_size(TEST.scope, wrongPin); }, result: -1 }
], function (c) {
  assert.equal(plugin.get_list_keys_size(TEST.scope, TEST.pin), 2);
  var out = settingCalls(c.key, c.call);
  assert.equal(plugin.get_list_keys(signerIndex, out), 0);
  expectNested([c.result], c.name);
  same(out, keys[signerIndex], c.name);
  assert.equal(plugin.get_last_error(), 0, c.name + ": the outer call's last error");
  assert.equal(plugin.get_list_keys(0, {}), -1, c.name + ": the list is the nested call's");
});

assert.equal(plugin.get_list_certs_size(TEST.scope), 1);
var cert = {};
assert.equal(plugin.get_list_certs(0, cert), 0);
var certOut = settingCalls("id", function () { return plugin.get_list_certs_size("nope/0"); });
assert.equal(plugin.get_list_certs(0, certOut), 0);
expectNested([-1], "certificates");
same(certOut, cert, "certificates");
assert.equal(plugin.get_last_error(), 0);

// ---- sign, verify, hash: the nested call fails, the outer one succeeds, and the other way round
var signature = settingCalls("sign_base64", function () {
  return plugin.hash(TEST.scope, { data: "x" }, 3, 1, {});
});
assert.equal(plugin.sign(TEST.signer, TEST.pin, { data: TEST.text }, 1, 0, 1, 4, signature), 0);
expectNested([-1], "sign");
assert.equal(plugin.get_last_error(), 0, "sign's last error, not the nested 17");
assert.equal(signature.sign_base64_length, signature.sign_base64.length);

var input = readingCalls("data", TEST.text, function () {
  return plugin.sign(TEST.signer, wrongPin, { data: "y" }, 1, 0, 1, 3, {});
});
var plain = {};
assert.equal(plugin.sign(TEST.signer, TEST.pin, input, 1, 0, 1, 4, plain), 0);
expectNested([-1], "sign reading its input");
assert.equal(plugin.get_last_error(), 0);

var readSignature = readingCalls("sign_base64", signature.sign_base64, function () {
  return plugin.get_list_keys_size(TEST.scope, wrongPin);
});
assert.equal(plugin.verify(TEST.scope, readSignature, 4, { data: TEST.text }, 1, 0), 0);
expectNested([-1], "verify");
assert.equal(plugin.get_last_error(), 0, "verify's last error, not the nested 160");

// A failing verify whose getter makes a successful call: the failure's code stands.
assert.equal(plugin.verify(TEST.scope, signature, 4, { data: TEST.text + "!" }, 1, 0), -1);
var refused = plugin.get_last_error();
assert.notEqual(refused, 0);
var succeeding = readingCalls("sign_base64", signature.sign_base64, function () {
  return plugin.hash(TEST.scope, { data: "abc" }, 1, 1, {});
});
assert.equal(plugin.verify(TEST.scope, succeeding, 4, { data: TEST.text + "!" }, 1, 0), -1);
expectNested([0], "failing verify");
assert.equal(plugin.get_last_error(), refused);

var digest = settingCalls("hash_base64", function () {
  return plugin.sign(TEST.signer, wrongPin, { data: "z" }, 1, 0, 1, 3, {});
});
assert.equal(plugin.hash(TEST.scope, { data: "abc" }, 1, 1, digest), 0);
expectNested([-1], "hash");
assert.equal(plugin.get_last_error(), 0, "hash's last error, not the nested 160");
assert.equal(digest.hash_base64, "soUFbb8Y1zktdnc2lSTdFHR0We2BQ5l+Fjsphvkv1Cw=");

// ---- a result object that refuses the write: never a crash, nothing written. A browser that
// reports the refusal fails the call with 5; QtWebKit reports success, so the call succeeds.
eachCase([
  { name: "frozen", out: function () { return Object.freeze({}); } },
  { name: "setter that throws", out: function () {
    return Object.defineProperty({}, "sign_base64", { set: function () { throw new Error("refused"); } });
  } }
], function (c) {
  var out = c.out();
  var rc = plugin.sign(TEST.signer, TEST.pin, { data: TEST.text }, 1, 0, 1, 4, out);
  if (host.refusedWritesFail) {
    assert.equal(rc, -1, c.name);
    assert.equal(plugin.get_last_error(), 5, c.name);
  } else {
    assert.equal(rc, 0, c.name);
    assert.equal(plugin.get_last_error(), 0, c.name);
  }
  assert.equal(out.sign_base64, undefined, c.name + ": nothing written");
});

// ---- certificates: a nested load or free while a method reads or writes
var certFile = TEST.signerCertFile;
var pemText = null;
// The PEM text of the signer's certificate, through a handle of its own.
var first = plugin.load_x509_from_file(certFile, 3);
var pemOut = {};
assert.equal(plugin.info_x509(first, 10, pemOut), 0);
pemText = pemOut.info + "\n";

// The nested load takes the next handle; the outer one inserts after its read and takes the one
// after that.
var loading = readingCalls("cert_pem", pemText, function () { return plugin.load_x509_from_file(certFile, 3); });
var outer = plugin.load_x509_from_data(loading, 3);
assert.equal(nested.length, 1);
assert.equal(outer, nested[0] + 1, "the outer handle follows the nested one");
expectNested([first + 1], "nested load");
assert.equal(plugin.get_last_error(), 0);
eachCase([first + 1, outer], function (h) {
  assert.equal(plugin.info_x509(h, 4, {}), 0, "handle " + h);
});

// info_x509 whose first write frees the handle: the outer call wrote from its own copy.
var infoOut = settingCalls("info", function () { return plugin.free_x509(outer); });
assert.equal(plugin.info_x509(outer, 5, infoOut), 0);
expectNested([0], "free while info_x509 writes");
assert.equal(infoOut.info, "commonName = Ivan Signer\norganizationName = Plugin Test");
assert.equal(infoOut.info_length, infoOut.info.length);
assert.equal(plugin.info_x509(outer, 5, {}), -1, "freed by the nested call");

// ---- encryption: the handle freed while the inputs are read is looked up afterwards
var recipient = plugin.load_x509_from_file(certFile, 3);
var senderKey = TEST.bare;
var sealedData = settingCalls("enc_data_base64", function () {
  return plugin.encrypt(senderKey, TEST.pin, 0, { data_base64: "AA==" }, {}, {});
});
var sealedKey = {};
assert.equal(plugin.encrypt(senderKey, TEST.pin, recipient, { data_base64: TEST.textBase64 }, sealedData, sealedKey), 0);
expectNested([-1], "encrypt");
assert.equal(plugin.get_last_error(), 0, "encrypt's last error, not the nested 9");
assert.equal(sealedKey.enc_key_base64_length, sealedKey.enc_key_base64.length);

var opened = settingCalls("dec_data_base64", function () { return plugin.get_guid("x", null); });
assert.equal(plugin.decrypt(TEST.signer, TEST.pin, recipient, sealedData, sealedKey, opened), 0);
expectNested([-1], "decrypt");
assert.equal(plugin.get_last_error(), 0);
assert.equal(opened.dec_data_base64, TEST.textBase64);

var freeingKey = readingCalls("enc_key_base64", sealedKey.enc_key_base64, function () { return plugin.free_x509(recipient); });
var none = {};
assert.equal(plugin.decrypt(TEST.signer, TEST.pin, recipient, sealedData, freeingKey, none), -1);
expectNested([0], "free while decrypt reads");
assert.equal(plugin.get_last_error(), 9, "the handle was freed before the outer call looked it up");
assert.equal(assert.keys(none), "");

// ---- requests, messages, identifiers
var subject = readingCalls("oids_count", 1, function () { return plugin.info_x509(0, 5, {}); });
subject.oid_1 = "2.5.4.3";
subject.oid_type_1 = 12;
subject.value_1 = "Nested";
var request = settingCalls("req_base64", function () { return plugin.get_list_keys_size(TEST.scope, wrongPin); });
assert.equal(plugin.req_gen(TEST.signer, TEST.pin, subject, "", "", "", 2, request), 0);
expectNested([-1, -1], "req_gen");
assert.equal(plugin.get_last_error(), 0);
assert.equal(request.req_base64_length, request.req_base64.length);

var lines = readingCalls("string1", "line", function () {
  return plugin.build_message_to_visualize(1, {}, {}, 1, 1, {});
});
var message = settingCalls("message_base64", function () { return plugin.get_guid("", null); });
assert.equal(plugin.build_message_to_visualize(0, lines, { data: "x" }, 1, 1, message), 0);
expectNested([-1, -1], "build_message_to_visualize");
assert.equal(plugin.get_last_error(), 0);
assert.equal(message.message_base64, "AQACNTUCAAH/8QAEbGluZf8AAXg=");

var guid = settingCalls("guid", function () { return plugin.send_apdu("", {}, {}); });
assert.equal(plugin.get_guid("p-", guid), 0);
expectNested([-1], "get_guid");
assert.equal(plugin.get_last_error(), 0);
assert.equal(guid.guid.length, 38);

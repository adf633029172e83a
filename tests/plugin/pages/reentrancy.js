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

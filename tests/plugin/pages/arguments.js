// Script errors for wrong argument counts and kinds (the member does not run), and page object
// arguments that are not objects (last error 5, nothing called).
assert.equal(plugin.create(), 0);
assert.equal(plugin.get_list_info_size(), 2);
assert.equal(plugin.get_last_error(), 0);

eachCase([
  { name: "create with an argument", call: function () { plugin.create(1); }, error: "Wrong number of arguments" },
  { name: "get_list_info without object", call: function () { plugin.get_list_info(0); }, error: "Wrong number" },
  { name: "index as text", call: function () { plugin.get_list_info("0", {}); }, error: "Invalid argument 1" },
  { name: "index not whole", call: function () { plugin.get_list_info(0.5, {}); }, error: "Invalid argument 1" },
  { name: "keys size without PIN", call: function () { plugin.get_list_keys_size(TEST.scope); }, error: "Wrong number" },
  { name: "scope as number", call: function () { plugin.get_list_certs_size(7); }, error: "Invalid argument 1" },
  { name: "sign with seven", call: function () { plugin.sign(TEST.signer, TEST.pin, {}, 1, 0, 1, 3); }, error: "Wrong number" },
  { name: "sign type as text", call: function () { plugin.sign(TEST.signer, TEST.pin, {}, "1", 0, 1, 3, {}); }, error: "Invalid argument 4" },
  { name: "verify handle not whole", call: function () { plugin.verify(TEST.scope, {}, 3, {}, 1, 1.5); }, error: "Invalid argument 6" },
  { name: "hash with six", call: function () { plugin.hash(TEST.scope, {}, 1, 1, {}, 1); }, error: "Wrong number" },
  { name: "req_gen with seven", call: function () { plugin.req_gen(TEST.signer, TEST.pin, {}, "", "", "", 1); }, error: "Wrong number" },
  { name: "req_gen format as text", call: function () { plugin.req_gen(TEST.signer, TEST.pin, {}, "", "", "", "1", {}); }, error: "Invalid argument 7" },
  { name: "req_gen usages as number", call: function () { plugin.req_gen(TEST.signer, TEST.pin, {}, 5, "", "", 1, {}); }, error: "Invalid argument 4" },
  { name: "p11_pin_change type as text", call: function () { plugin.p11_pin_change(TEST.scope, "0", "a", "b"); }, error: "Invalid argument 2" },
  { name: "p11_init with three", call: function () { plugin.p11_init(TEST.scope, "label", TEST.pin); }, error: "Wrong number" },
  { name: "key_delete with one", call: function () { plugin.key_delete(TEST.bare); }, error: "Wrong number" },
  { name: "set_x509 handle not whole", call: function () { plugin.set_x509(TEST.scope, TEST.pin, 1.5); }, error: "Invalid argument 3" },
  { name: "info_x509 type as text", call: function () { plugin.info_x509(1, "5", {}); }, error: "Invalid argument 2" },
  { name: "free_x509 without handle", call: function () { plugin.free_x509(); }, error: "Wrong number" },
  { name: "load_x509_from_file format as text", call: function () { plugin.load_x509_from_file("x", "0"); }, error: "Invalid argument 2" },
  { name: "encrypt handle as text", call: function () { plugin.encrypt(TEST.signer, TEST.pin, "1", {}, {}, {}); }, error: "Invalid argument 3" },
  { name: "decrypt with five", call: function () { plugin.decrypt(TEST.signer, TEST.pin, 1, {}, {}); }, error: "Wrong number" },
  { name: "send_apdu reader as number", call: function () { plugin.send_apdu(1, {}, {}); }, error: "Invalid argument 1" },
  { name: "message kind as text", call: function () { plugin.build_message_to_visualize("0", {}, {}, 1, 1, {}); }, error: "Invalid argument 1" },
  { name: "get_guid with one", call: function () { plugin.get_guid(""); }, error: "Wrong number" },
  { name: "get_last_error with one", call: function () { plugin.get_last_error(1); }, error: "Wrong number" },
  { name: "GetCurrentDir with one", call: function () { plugin.GetCurrentDir(""); }, error: "Wrong number" }
], function (c) {
  // QtWebKit gives every script error of a plug-in one generic text.
  assert.throws(c.call, host.exactScriptErrors ? c.error : "");
  assert.equal(plugin.get_last_error(), 0, "the member did not run");
});

// Not objects of the page: null, undefined, numbers, texts, the plug-in's own object (which the
// page holds as the element in zybhost; a real browser's element is a page object of its own).
var subject = { oids_count: 1, oid_1: "2.5.4.3", oid_type_1: 12, value_1: "x" };
var notObjects = [null, undefined, 5, "text"];
if (host.elementIsScriptObject) notObjects.push(plugin);
eachCase(notObjects, function (bad) {
  eachCase([
    function () { return plugin.get_list_info(0, bad); },
    function () { return plugin.sign(TEST.signer, TEST.pin, bad, 1, 0, 1, 3, {}); },
    function () { return plugin.sign(TEST.signer, TEST.pin, { data: "x" }, 1, 0, 1, 3, bad); },
    function () { return plugin.verify(TEST.scope, bad, 3, { data: "x" }, 1, 0); },
    function () { return plugin.verify(TEST.scope, { sign_base64: "AAAA" }, 3, bad, 1, 0); },
    function () { return plugin.hash(TEST.scope, bad, 1, 1, {}); },
    function () { return plugin.hash(TEST.scope, { data: "abc" }, 1, 1, bad); },
    function () { return plugin.req_gen(TEST.signer, TEST.pin, bad, "", "", "", 1, {}); },
    function () { return plugin.req_gen(TEST.signer, TEST.pin, subject, "", "", "", 1, bad); },
    function () { return plugin.info_x509(1, 5, bad); },
    function () { return plugin.encrypt(TEST.signer, TEST.pin, 1, bad, {}, {}); },
    function () { return plugin.encrypt(TEST.signer, TEST.pin, 1, { data_base64: "AA==" }, bad, {}); },
    function () { return plugin.encrypt(TEST.signer, TEST.pin, 1, { data_base64: "AA==" }, {}, bad); },
    function () { return plugin.decrypt(TEST.signer, TEST.pin, 1, bad, { enc_key_base64: "AAAA" }, {}); },
    function () { return plugin.decrypt(TEST.signer, TEST.pin, 1, { enc_data_base64: "AA==" }, bad, {}); },
    function () { return plugin.decrypt(TEST.signer, TEST.pin, 1, { enc_data_base64: "AA==" }, { enc_key_base64: "AAAA" }, bad); },
    function () { return plugin.send_apdu("Reader 00 00", bad, {}); },
    function () { return plugin.send_apdu("Reader 00 00", { apdu_string: "00A40400" }, bad); },
    function () { return plugin.build_message_to_visualize(0, bad, { data: "x" }, 1, 1, {}); },
    function () { return plugin.build_message_to_visualize(0, { string1: "x" }, bad, 1, 1, {}); },
    function () { return plugin.build_message_to_visualize(0, { string1: "x" }, { data: "x" }, 1, 1, bad); },
    function () { return plugin.get_guid("", bad); }
  ], function (call) {
    assert.equal(plugin.get_list_info_size(), 2);
    assert.equal(call(), -1);
    assert.equal(plugin.get_last_error(), 5);
  });
});

// A load with an input that is no object takes a handle all the same, which names no certificate.
var handle = 0;
eachCase(notObjects, function (bad) {
  var h = plugin.load_x509_from_data(bad, 3);
  if (handle !== 0) assert.equal(h, handle + 1, "the next handle");
  handle = h;
  assert.equal(plugin.get_last_error(), 5);
  assert.equal(plugin.info_x509(h, 5, {}), -1);
  assert.equal(plugin.get_last_error(), 9);
});

// Texts that the core library takes zero-terminated: a NUL inside would cut them (another PIN,
// label, key id or request text, and a success); PINs that code page 1251 cannot hold would
// become "?"s. Each is refused before any core call, with 5 or 162, and writes nothing. The alias
// "nope" has no record: had a text reached the core, it would have answered 10 there.
var nul = "\u0000";
var cutSubject = { oids_count: 1, oid_1: "2.5.4.3", oid_type_1: 12, value_1: "Ivan" };
var failedLoad = plugin.load_x509_from_data(null, 3);
eachCase([
  { name: "p11_init label", error: 5, call: function () { return plugin.p11_init("nope/1", "label" + nul + "x", "11112222", "87654321"); } },
  { name: "p11_init user PIN", error: 5, call: function () { return plugin.p11_init("nope/1", "label", "1111" + nul + "2222", "87654321"); } },
  { name: "p11_init SO PIN", error: 5, call: function () { return plugin.p11_init("nope/1", "label", "11112222", "8765" + nul); } },
  { name: "p11_pin_change container", error: 5, call: function () { return plugin.p11_pin_change("nope/1" + nul + "x", 0, "1111", "2222"); } },
  { name: "p11_pin_change new PIN", error: 5, call: function () { return plugin.p11_pin_change("nope/1", 0, "1111", "abcd" + nul + new Array(43).join("z")); } },
  { name: "p11_pin_change new PIN outside 1251", error: 162, call: function () { return plugin.p11_pin_change("nope/1", 0, "1111", "\u65e5\u672c\u8a9e\u65e5\u672c"); } },
  { name: "p11_pin_change current PIN outside 1251", error: 162, call: function () { return plugin.p11_pin_change("nope/1", 0, "\u03b1\u03b2\u03b3\u03b4\u03b5", "2222"); } },
  { name: "p11_pin_unlock SO PIN", error: 5, call: function () { return plugin.p11_pin_unlock("nope/1", "8765" + nul + "4321"); } },
  { name: "key_gen container", error: 5, call: function () { return plugin.key_gen("nope/1/k" + nul + "x", "1111"); } },
  { name: "key_gen PIN outside 1251", error: 162, call: function () { return plugin.key_gen("nope/1/k", "\u0391\u0392\u0393\u0394\u0395"); } },
  { name: "p11_key_rename new id", error: 5, call: function () { return plugin.p11_key_rename("nope/1/k", "new" + nul + "id", "1111"); } },
  { name: "key_delete PIN", error: 5, call: function () { return plugin.key_delete("nope/1/k", "11" + nul + "11"); } },
  { name: "get_list_keys_size PIN", error: 5, call: function () { return plugin.get_list_keys_size("nope/1", "11" + nul); } },
  { name: "get_list_certs_size scope", error: 5, call: function () { return plugin.get_list_certs_size("nope/1" + nul + "x"); } },
  { name: "set_x509 PIN", error: 5, call: function () { return plugin.set_x509("nope/1/k", "11" + nul, failedLoad); } },
  { name: "req_gen second usage", error: 5, call: function () { return plugin.req_gen(TEST.signer, TEST.pin, cutSubject, "1.3.6.1.5.5.7.3.2" + nul + "1.3.6.1.5.5.7.3.4", "", "", 1, this.out); } },
  { name: "req_gen policies", error: 5, call: function () { return plugin.req_gen(TEST.signer, TEST.pin, cutSubject, "", "1.2.643.100.113.1" + nul + "x", "", 1, this.out); } },
  { name: "req_gen signing tool", error: 5, call: function () { return plugin.req_gen(TEST.signer, TEST.pin, cutSubject, "", "", "Tool" + nul + "hidden", 1, this.out); } },
  { name: "req_gen PIN", error: 5, call: function () { return plugin.req_gen(TEST.signer, TEST.pin + nul + "x", cutSubject, "", "", "", 1, this.out); } },
  { name: "req_gen container", error: 5, call: function () { return plugin.req_gen(TEST.signer + nul + "x", TEST.pin, cutSubject, "", "", "", 1, this.out); } },
  { name: "sign container", error: 5, call: function () { return plugin.sign(TEST.signer + nul + "x", TEST.pin, { data: "x" }, 1, 0, 1, 3, this.out); } },
  { name: "sign PIN", error: 5, call: function () { return plugin.sign(TEST.signer, TEST.pin + nul + "x", { data: "x" }, 1, 0, 1, 3, this.out); } },
  { name: "verify container", error: 5, call: function () { return plugin.verify(TEST.scope + nul + "x", { sign_base64: "AAAA" }, 3, { data: "x" }, 1, 0); } },
  { name: "hash container", error: 5, call: function () { return plugin.hash(TEST.scope + nul + "x", { data: "abc" }, 1, 1, this.out); } },
  { name: "encrypt PIN", error: 5, call: function () { return plugin.encrypt(TEST.signer, TEST.pin + nul + "x", 1, { data_base64: "AA==" }, this.out, {}); } },
  { name: "decrypt container", error: 5, call: function () { return plugin.decrypt(TEST.signer + nul + "x", TEST.pin, 1, { enc_data_base64: "AA==" }, { enc_key_base64: "AAAA" }, this.out); } },
  { name: "display message line", error: 5, call: function () { return plugin.build_message_to_visualize(0, { string1: "Pay 1" + nul + "000" }, { data: "x" }, 1, 1, this.out); } },
  { name: "get_guid prefix", error: 5, call: function () { return plugin.get_guid("AB" + nul + "CD", this.out); } }
], function (c) {
  var context = { out: {} };
  assert.equal(plugin.get_list_info_size(), 2);
  assert.equal(c.call.call(context), -1, c.name);
  assert.equal(plugin.get_last_error(), c.error, c.name);
  assert.equal(assert.keys(context.out), "", c.name + ": nothing written");
});

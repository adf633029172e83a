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

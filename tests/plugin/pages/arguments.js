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
  { name: "get_last_error with one", call: function () { plugin.get_last_error(1); }, error: "Wrong number" },
  { name: "GetCurrentDir with one", call: function () { plugin.GetCurrentDir(""); }, error: "Wrong number" }
], function (c) {
  // QtWebKit gives every script error of a plug-in one generic text.
  assert.throws(c.call, host.exactScriptErrors ? c.error : "");
  assert.equal(plugin.get_last_error(), 0, "the member did not run");
});

// Not objects of the page: null, undefined, numbers, texts, the plug-in's own object (which the
// page holds as the element in zybhost; a real browser's element is a page object of its own).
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
    function () { return plugin.hash(TEST.scope, { data: "abc" }, 1, 1, bad); }
  ], function (call) {
    assert.equal(plugin.get_list_info_size(), 2);
    assert.equal(call(), -1);
    assert.equal(plugin.get_last_error(), 5);
  });
});

// Local files are named only by pages of a trusted origin (TEST.trusted says whether this page's
// origin is one): signing a file, verifying against one, building a display message from one and
// loading a certificate file. Other pages get 5 and nothing of the file; data that a page gives
// itself stays open to every page. A page cannot pass for another origin: the test trusts
// https://bank.example, which this page claims to be when it is not.
assert.equal(plugin.create(), 0);
try { Object.defineProperty(location, "href", { get: function () { return "https://bank.example/"; } }); } catch (e) {}
try { Object.defineProperty(window, "location", { value: { href: "https://bank.example/" } }); } catch (e) {}

var detached = {};
assert.equal(plugin.sign(TEST.signer, TEST.pin, { data: "file to sign\n" }, 1, 0, 1, 4, detached), 0, "data of the page");
assert.equal(plugin.verify(TEST.scope, detached, 4, { data: "file to sign\n" }, 1, 0), 0);
var message = {};
assert.equal(plugin.build_message_to_visualize(0, { string1: "Pay" }, { data: "file to sign\n" }, 1, 1, message), 0);
var handle = plugin.load_x509_from_data({ cert_pem: TEST.signerCertPem }, 3);
assert.equal(plugin.get_last_error(), 0, "a certificate of the page");

eachCase([
  { name: "sign a file", call: function (out) { return plugin.sign(TEST.signer, TEST.pin, { data_filename: TEST.dataFile }, 5, 0, 1, 3, out); } },
  { name: "verify a file", call: function () { return plugin.verify(TEST.scope, detached, 4, { data_filename: TEST.dataFile }, 5, 0); } },
  { name: "message from a file", call: function (out) { return plugin.build_message_to_visualize(0, { string1: "Pay" }, { filename: TEST.dataFile }, 5, 1, out); } },
  { name: "certificate file", call: function () { return plugin.load_x509_from_file(TEST.signerCertFile, 3) > 0 ? 0 : -1; } }
], function (c) {
  var out = {};
  var rc = c.call(out);
  if (TEST.trusted) {
    assert.equal(rc, 0, c.name);
    assert.equal(plugin.get_last_error(), 0, c.name);
  } else {
    assert.equal(rc, c.name === "certificate file" ? 0 : -1, c.name);
    assert.equal(plugin.get_last_error(), 5, c.name);
    assert.equal(assert.keys(out), "", c.name + ": nothing of the file");
  }
});
// A refused certificate file leaves its handle empty.
var fileHandle = plugin.load_x509_from_file(TEST.signerCertFile, 3);
assert.equal(plugin.info_x509(fileHandle, 4, {}), TEST.trusted ? 0 : -1);
assert.equal(plugin.info_x509(handle, 4, {}), 0);

// zyb.cfg is a FIFO that nobody writes to: `create` neither waits for it nor reads it. The core
// library works on its built-in configuration, and the plug-in trusts no origin with files (a
// refused certificate file leaves its handle empty).
assert.equal(plugin.create(), 0);
assert.equal(plugin.get_last_error(), 0);
var handle = plugin.load_x509_from_file(TEST.signerCertFile, 3);
assert.equal(plugin.get_last_error(), 5, "no origin is trusted");
assert.equal(plugin.info_x509(handle, 4, {}), -1, "certificate file");

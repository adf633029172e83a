// send_apdu to the virtual card in TEST.cardReader of the tests' pcscd: APDUs and responses as
// hexadecimal text. The card answers SELECT (00 A4 ..) with 90 00, 80 CA NH NL with N bytes in all
// (N-2 bytes i mod 256, then 90 00) and ECHO (80 EE ..) with the command and 90 00.
assert.equal(plugin.create(), 0);

function send(reader, apdu) {
  var out = {};
  var rc = plugin.send_apdu(reader, apdu === undefined ? {} : { apdu_string: apdu }, out);
  return { rc: rc, error: plugin.get_last_error(), out: out };
}
function counting(n) {
  var hex = "";
  for (var i = 0; i < n; i++) hex += ((i & 255) < 16 ? "0" : "") + (i & 255).toString(16).toUpperCase();
  return hex;
}

eachCase([
  { name: "SELECT", apdu: "00A4040008A000000003000000", resp: "9000" },
  { name: "lower case with blanks", apdu: "00 a4 04 00 08 a0 00 00 00 03 00 00 00", resp: "9000" },
  { name: "ECHO", apdu: "80EE000003AABBCC", resp: "80EE000003AABBCC9000" },
  { name: "16 bytes", apdu: "80CA0010", resp: counting(14) + "9000" },
  { name: "512 bytes: 1024 characters", apdu: "80CA0200", resp: counting(510) + "9000" },
  { name: "unknown instruction", apdu: "80FF0000", resp: "6D00" }
], function (c) {
  var r = send(TEST.cardReader, c.apdu);
  assert.equal(r.rc, 0);
  assert.equal(r.error, 0);
  assert.equal(assert.keys(r.out), "resp_string");
  assert.equal(r.out.resp_string, c.resp);
});

eachCase([
  { name: "empty reader name", reader: "", apdu: "00A40400", error: 5 },
  { name: "NUL inside the reader name", reader: TEST.cardReader + "\u0000x", apdu: "00A40400", error: 5 },
  { name: "no apdu_string", reader: TEST.cardReader, error: 5 },
  { name: "empty APDU", reader: TEST.cardReader, apdu: "", error: 5 },
  { name: "reader without a card", reader: TEST.emptyReader, apdu: "00A40400", error: 1 },
  { name: "unknown reader", reader: "No Such Reader 00 00", apdu: "00A40400", error: 1 },
  // 513 bytes do not fit the response as text: the core refuses, nothing overflows.
  { name: "answer too long for text", reader: TEST.cardReader, apdu: "80CA0201", error: 21 }
], function (c) {
  var r = send(c.reader, c.apdu);
  assert.equal(r.rc, -1);
  assert.equal(r.error, c.error);
  assert.equal(assert.keys(r.out), "");
});
// After the failed transmission the card is still connected; the next send connects anew.
assert.equal(send(TEST.cardReader, "00A40400").out.resp_string, "9000");
assert.equal(plugin.send_apdu(TEST.cardReader, null, {}), -1);
assert.equal(plugin.get_last_error(), 5);
assert.equal(plugin.send_apdu(TEST.cardReader, { apdu_string: "00A40400" }, 7), -1);
assert.equal(plugin.get_last_error(), 5);

// Display-device messages, checked byte for byte against the block format (tag, two-byte
// big-endian length, value; text lines in code page 1251), from text lines and from files; and
// identifiers by their pattern. TEST.bigFile holds 70000 bytes (i mod 251), TEST.emptyFile none,
// TEST.fifo is a named pipe.
assert.equal(plugin.create(), 0);

var alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
function base64(bytes) {
  var out = "";
  for (var i = 0; i < bytes.length; i += 3) {
    var n = bytes[i] << 16 | (i + 1 < bytes.length ? bytes[i + 1] << 8 : 0) | (i + 2 < bytes.length ? bytes[i + 2] : 0);
    out += alphabet.charAt(n >> 18) + alphabet.charAt(n >> 12 & 63) +
           (i + 1 < bytes.length ? alphabet.charAt(n >> 6 & 63) : "=") + (i + 2 < bytes.length ? alphabet.charAt(n & 63) : "=");
  }
  return out;
}
// Code page 1251 of the letters these pages use.
function cp1251(text) {
  var bytes = [];
  for (var i = 0; i < text.length; i++) {
    var c = text.charCodeAt(i);
    if (c < 0x80) bytes.push(c);
    else if (c >= 0x410 && c <= 0x44F) bytes.push(c - 0x410 + 0xC0);
    else if (c === 0x401) bytes.push(0xA8);
    else if (c === 0x451) bytes.push(0xB8);
    else if (c === 0x2116) bytes.push(0xB9);
    else fail("no 1251 byte for U+" + c.toString(16));
  }
  return bytes;
}
function utf8(text) {
  var bytes = [];
  var s = unescape(encodeURIComponent(text));
  for (var i = 0; i < s.length; i++) bytes.push(s.charCodeAt(i));
  return bytes;
}
function block(tag, value) {
  var n = Math.min(value.length, 65535);
  return [tag, n >> 8, n & 255].concat(value.slice(0, n));
}
// The free-text message: the identifier and mode blocks, lines[n] (n = 1 to 14) under tag F0+n,
// then the data.
function message(lines, data) {
  var bytes = block(0x01, [0x35, 0x35]).concat(block(0x02, [0xFF]));
  for (var n = 1; n <= 14; n++)
    if (lines[n]) bytes = bytes.concat(block(0xF0 | n, cp1251(lines[n])));
  return base64(bytes.concat(block(0xFF, data)));
}
function build(strings, data, dataType, extra) {
  var out = {};
  var kind = extra && extra.kind !== undefined ? extra.kind : 0;
  var encode = extra && extra.encode !== undefined ? extra.encode : 1;
  var rc = plugin.build_message_to_visualize(kind, strings, data, dataType, encode, out);
  return { rc: rc, error: plugin.get_last_error(), out: out };
}

var fileBytes = utf8("file to sign\n");
var big = [];
for (var i = 0; i < 70000; i++) big.push(i % 251);
// String 2 is absent, string 4 of another kind and string 5 empty: no blocks for them; string15
// is never read.
var strings = { string1: "Платёж №7", string3: "Сумма: 100 руб.", string4: 17, string5: "", string15: "ignored" };
var lines = { 1: "Платёж №7", 3: "Сумма: 100 руб." };
eachCase([
  { name: "text data", data: { data: TEST.text }, type: 1, bytes: utf8(TEST.text) },
  { name: "empty text data", data: { data: "" }, type: 1, bytes: [] },
  { name: "Base64 data", data: { data_base64: "AAEC/w==" }, type: 2, bytes: [0, 1, 2, 255] },
  { name: "Base64 of no bytes", data: { data_base64: "!!!!" }, type: 2, bytes: [] },
  { name: "file", data: { filename: TEST.dataFile }, type: 5, bytes: fileBytes },
  { name: "file by a link", data: { filename: TEST.fileLink }, type: 5, bytes: fileBytes },
  { name: "file with a Cyrillic name", data: { filename: TEST.cyrillicFile }, type: 5, bytes: utf8("a file with a Cyrillic name\n") },
  { name: "empty file name", data: { filename: "" }, type: 5, bytes: [] },
  { name: "file of 70000 bytes: its first 65535", data: { filename: TEST.bigFile }, type: 5, bytes: big },
  { name: "text of 70000 bytes: its first 65535", data: { data: new Array(70001).join("x") }, type: 1, bytes: utf8(new Array(70001).join("x")) }
], function (c) {
  var r = build(strings, c.data, c.type);
  assert.equal(r.rc, 0);
  assert.equal(r.error, 0);
  assert.equal(assert.keys(r.out), "message_base64");
  assert.equal(r.out.message_base64, message(lines, c.bytes));
});
// All fourteen lines, each under its own tag.
var all = {}, allLines = {};
for (var n = 1; n <= 14; n++) all["string" + n] = allLines[n] = "Строка " + n;
assert.equal(build(all, { data: "x" }, 1).out.message_base64, message(allLines, [0x78]));

eachCase([
  { name: "message kind 1", strings: strings, data: { data: "x" }, type: 1, kind: 1, error: 17 },
  { name: "encode flag 0", strings: strings, data: { data: "x" }, type: 1, encode: 0, error: 17 },
  { name: "input type 3", strings: strings, data: { data: "x" }, type: 3, error: 17 },
  { name: "no line at all", strings: { string15: "x", string0: "y" }, data: { data: "x" }, type: 1, error: 5 },
  { name: "lines not an object", strings: null, data: { data: "x" }, type: 1, error: 5 },
  { name: "data property absent", strings: strings, data: { data_base64: "AAAA" }, type: 1, error: 5 },
  { name: "data of another kind", strings: strings, data: { filename: 5 }, type: 5, error: 5 },
  { name: "data not an object", strings: strings, data: null, type: 1, error: 5 },
  { name: "missing file", strings: strings, data: { filename: TEST.workDir + "/missing.bin" }, type: 5, error: -1 },
  { name: "empty file", strings: strings, data: { filename: TEST.emptyFile }, type: 5, error: -1 },
  { name: "a folder", strings: strings, data: { filename: TEST.workDir }, type: 5, error: -1 },
  { name: "a named pipe", strings: strings, data: { filename: TEST.fifo }, type: 5, error: -1 },
  { name: "a device", strings: strings, data: { filename: "/dev/zero" }, type: 5, error: -1 },
  { name: "NUL inside the name", strings: strings, data: { filename: TEST.dataFile + "\u0000.bak" }, type: 5, error: -1 }
], function (c) {
  var r = build(c.strings, c.data, c.type, c);
  assert.equal(r.rc, -1);
  assert.equal(r.error, c.error);
  assert.equal(assert.keys(r.out), "", "nothing written");
});
assert.equal(plugin.build_message_to_visualize(0, strings, { data: "x" }, 1, 1, null), -1, "no result object");
assert.equal(plugin.get_last_error(), 5);

// ---- identifiers
var pattern = /^[0-9A-Z]{8}-[0-9A-Z]{4}-[0-9A-Z]{4}-[0-9A-Z]{4}-[0-9A-Z]{12}$/;
var seen = {};
eachCase(["", "Док-", "id:"], function (prefix) {
  var out = {};
  assert.equal(plugin.get_guid(prefix, out), 0);
  assert.equal(plugin.get_last_error(), 0);
  assert.equal(assert.keys(out), "guid");
  assert.equal(out.guid.length, prefix.length + 36);
  assert.equal(out.guid.substring(0, prefix.length), prefix);
  assert.ok(pattern.test(out.guid.substring(prefix.length)), out.guid);
  assert.ok(!seen[out.guid.substring(prefix.length)], "a new identifier each time");
  seen[out.guid.substring(prefix.length)] = true;
});
assert.equal(plugin.get_guid("x", null), -1);
assert.equal(plugin.get_last_error(), 5);

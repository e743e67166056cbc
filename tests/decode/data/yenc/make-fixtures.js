// Writes the yEnc fixtures of the decoder tests with an encoder we did not
// write (the yencode package). Run by make-fixtures.sh; the outputs are kept
// in the repository so the tests need neither node nor the network.
'use strict';
const fs = require('fs');
const y = require('yencode');

// A fixed pseudo-random source, so the fixtures are the same on every run.
function bytes(n, seed) {
  const b = Buffer.alloc(n);
  let x = seed >>> 0;
  for (let i = 0; i < n; i++) {
    x = (Math.imul(x, 1103515245) + 12345) >>> 0;
    b[i] = x >>> 24;
  }
  return b;
}

function article(subject, body) {
  return Buffer.concat([
    Buffer.from('Path: news!not-for-mail\r\nFrom: poster@example.com\r\n' +
                'Subject: ' + subject + '\r\nMessage-ID: <' + subject.length + '@example.com>\r\n\r\n'),
    body, Buffer.from('\r\n')]);
}

// Every byte value, then each critical byte (NUL, LF, CR, "=", TAB, blank,
// ".") at every position of a short line, so escapes fall at line starts
// and ends.
const critical = [0, 10, 13, 61, 9, 32, 46].map((c) => (c - 42 + 256) & 255);
const parts = [Buffer.from([...Array(256).keys()])];
for (const c of critical) for (let k = 0; k < 20; k++) parts.push(Buffer.alloc(k + 1, c));
parts.push(bytes(3000, 7));
const single = Buffer.concat(parts);
fs.writeFileSync('single.bin', single);
// A short line length puts the escapes at line ends often.
fs.writeFileSync('single.txt', article('single.bin yEnc (1/1)', y.post('single.bin', single, 19)));

// A multi-part posting of three articles, subjects numbered as today's
// collections are: the file counter first, the part counter last.
const multi = bytes(20000, 11);
fs.writeFileSync('multi.bin', multi);
const enc = y.multi_post('multi.bin', multi.length, 3, 128);
const per = Math.ceil(multi.length / 3);
for (let i = 0; i < 3; i++) {
  const body = enc.encode(multi.subarray(i * per, Math.min(multi.length, (i + 1) * per)));
  fs.writeFileSync('multi_' + (i + 1) + '.txt',
                   article('[1/1] - "multi.bin" yEnc (' + (i + 1) + '/3)', body));
}

// zigbee-on-host's HDLC-lite code (its Spinel host side) as a peer no one here wrote.
//
//   node hdlc_peer.js decode HEX   the frame the tool sent, as zigbee-on-host reads it (hex)
//   node hdlc_peer.js encode HEX   a Spinel frame as zigbee-on-host puts it on the line (hex)
'use strict';

const path = require('node:path');
const hdlc = require(path.join(__dirname, 'node_modules', 'zigbee-on-host', 'dist', 'spinel', 'hdlc.js'));

const [mode, hex] = process.argv.slice(2);
try {
  if (mode === 'decode') {
    process.stdout.write(hdlc.decodeHdlcFrame(Buffer.from(hex, 'hex')).toString('hex') + '\n');
  } else if (mode === 'encode') {
    process.stdout.write(hdlc.encodeHdlcFrame(Buffer.from(hex, 'hex')).toString('hex') + '\n');
  } else {
    process.stderr.write('usage: hdlc_peer.js decode HEX | encode HEX\n');
    process.exit(2);
  }
} catch (e) {
  process.stderr.write(String(e && e.message ? e.message : e) + '\n');
  process.exit(1);
}

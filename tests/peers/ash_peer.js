// zigbee-herdsman's host-side ASH and EZSP code as a peer no one here wrote.
//
//   node ash_peer.js decode HEX       the frame the tool sent, as herdsman reads it (JSON)
//   node ash_peer.js encode KIND ...  a frame as herdsman builds it (hex): data FRM ACK RETX HEX,
//                                     ack N, nak N, rst
//   node ash_peer.js drive DEVICE     herdsman's EZSP host on DEVICE: reset, the EZSP version,
//                                     a vendor custom frame (the board record); JSON results
'use strict';

const path = require('node:path');
const base = path.join(__dirname, 'node_modules', 'zigbee-herdsman', 'dist', 'adapter');
const { UartAsh } = require(path.join(base, 'ember', 'uart', 'ash.js'));
const { EzspStatus } = require(path.join(base, 'ember', 'enums.js'));

// A transport that is never opened: only the frame code of UartAsh is used.
function codecOnly() {
  const transport = { isOpen: false, isSerial: false, rtscts: false, write() {}, on() {} };
  return new UartAsh(transport);
}

function decode(hex) {
  const ash = codecOnly();
  const status = ash.readFrame(Buffer.from(hex, 'hex'));
  const out = { status: EzspStatus[status] };
  if (status !== EzspStatus.SUCCESS) return out;
  const control = ash.rxSHBuffer[0];
  out.control = control;
  out.type = ash.getFrameType(control, ash.rxLen);
  let data;
  if (ash.rxDataBuffer) {
    data = Buffer.from(ash.rxDataBuffer.data.subarray(0, ash.rxDataBuffer.len));
  } else {
    data = Buffer.from(ash.rxSHBuffer.subarray(1, ash.rxLen));
  }
  // DATA frames carry their data randomised.
  if ((control & 0x80) === 0) ash.randomizeBuffer(data, data.length);
  out.data = data.toString('hex');
  return out;
}

// Control byte and body through herdsman's byte encoder (stuffing, CRC, flag).
function frame(ash, bytes) {
  const out = [];
  out.push(ash.encodeByte(bytes.length, bytes[0]));
  for (;;) {
    const offset = ash.txOffset;
    if (offset === 0xff) break;
    out.push(ash.encodeByte(0, bytes[offset]));
  }
  return Buffer.from(out).toString('hex');
}

function encode(kind, args) {
  const ash = codecOnly();
  switch (kind) {
    case 'data': {
      const [frm, ack, retx, hex] = args;
      const body = Buffer.from(hex, 'hex');
      ash.randomizeBuffer(body, body.length);
      const control = (Number(frm) << 4) | (Number(retx) ? 0x08 : 0) | Number(ack);
      return frame(ash, Buffer.concat([Buffer.from([control]), body]));
    }
    case 'ack':
      return frame(ash, Buffer.from([0x80 | Number(args[0])]));
    case 'nak':
      return frame(ash, Buffer.from([0xa0 | Number(args[0])]));
    case 'rst':
      return '1a' + frame(ash, Buffer.from([0xc0]));
    default:
      throw new Error('unknown kind ' + kind);
  }
}

async function drive(device) {
  const { AdapterTransport } = require(path.join(base, 'transport.js'));
  const { Ezsp } = require(path.join(base, 'ember', 'ezsp', 'ezsp.js'));
  const transport = new AdapterTransport({ path: device, baudRate: 115200, rtscts: false });
  const ezsp = new Ezsp(transport);
  const out = {};
  try {
    out.start = EzspStatus[await ezsp.start()];
    const [protocol, stackType, stackVersion] = await ezsp.ezspVersion(13);
    out.version = { protocol, stackType, stackVersion };
    ezsp.setProtocolVersion(protocol);
    // The vendor flash read of the board record: function 0x2A, address FFFF00, 49 bytes.
    const [status, reply] = await ezsp.ezspCustomFrame(Buffer.from('2affff000031', 'hex'), 119);
    out.custom = { status, reply: reply.toString('hex') };
  } catch (e) {
    out.error = String(e && e.message ? e.message : e);
  } finally {
    await ezsp.stop().catch(() => {});
  }
  return out;
}

async function main() {
  const [mode, ...args] = process.argv.slice(2);
  // herdsman logs through its own logger: keep its lines off the answer.
  const { setLogger } = require(path.join(__dirname, 'node_modules', 'zigbee-herdsman', 'dist', 'utils', 'logger.js'));
  const quiet = () => {};
  setLogger({ debug: quiet, info: quiet, warning: quiet, error: (m) => process.stderr.write(String(m) + '\n') });
  if (mode === 'decode') {
    process.stdout.write(JSON.stringify(decode(args[0])) + '\n');
  } else if (mode === 'encode') {
    process.stdout.write(encode(args[0], args.slice(1)) + '\n');
  } else if (mode === 'drive') {
    const out = await drive(args[0]);
    process.stdout.write(JSON.stringify(out) + '\n');
    process.exit(out.error ? 1 : 0);
  } else {
    process.stderr.write('usage: ash_peer.js decode HEX | encode KIND ... | drive DEVICE\n');
    process.exit(2);
  }
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e) + '\n');
  process.exit(1);
});

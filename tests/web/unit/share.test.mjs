import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  captureText, chooseBaseUrl, inputState, prependLog, viewerLink, viewersText,
} from '../../../bundle/web/js/lib/share.js';
import { sdpSessionId } from '../../../bundle/web/js/lib/signaling.js';
import { describeIceServers, iceListStale, sameIceUrls, statusUrl, usableIceServers } from '../../../bundle/web/js/lib/ice.js';

test('the viewer link prefers a share URL a phone can reach', () => {
  const origin = 'http://localhost:8765';
  const cases = [
    [['http://127.0.0.1:8765', 'http://192.168.1.20:8765'], 'http://192.168.1.20:8765'],
    [['http://localhost:8765', 'http://10.0.0.5:8765', 'http://10.0.0.6:8765'], 'http://10.0.0.5:8765'],
    [['http://127.0.0.1:8765'], 'http://127.0.0.1:8765'],
    [['https://desk.example.org'], 'https://desk.example.org'],
    [[], origin],
    [undefined, origin],
  ];
  for (const [urls, want] of cases) assert.equal(chooseBaseUrl(urls, origin), want, JSON.stringify(urls));
  assert.equal(viewerLink('http://h:1', 'AB12CD', ''), 'http://h:1/view?room=AB12CD');
  assert.equal(viewerLink('http://h:1', 'AB12CD', 'a+b/c=='), 'http://h:1/view?room=AB12CD&token=a%2Bb%2Fc%3D%3D');
});

test('pill, capture and log texts', () => {
  assert.deepEqual([0, 1, 2].map(viewersText), ['0 viewers', '1 viewer', '2 viewers']);
  assert.equal(captureText({ width: 1920, height: 1080, frameRate: 29.97 }, 'screen:0:0'), 'Capturing 1920x1080 @ 30 fps - screen:0:0');
  assert.equal(captureText({}, ''), 'Capturing ?x? @ ? fps');
  const cases = [
    [{ input: true, allow_input: true }, 'input injection ready', 'on'],
    [{ input: false, allow_input: true, input_error: 'no display' }, 'input unavailable', 'warn'],
    [{ input: false, allow_input: true, input_error: null }, 'input idle', 'warn'],
    [{ input: false, allow_input: false }, 'input disabled', 'off'],
  ];
  for (const [status, text, dot] of cases) assert.deepEqual(inputState(status), { text, dot });
  const log = prependLog(prependLog('', '10:00:00', 'first'), '10:00:01', 'second');
  assert.equal(log, '10:00:01  second\n10:00:00  first');
  assert.equal(prependLog('x'.repeat(5000), 't', 'new').length, 4000);
});

test('ICE server lists: entries need urls, changes compare URLs only, lists expire', () => {
  const status = { ice_servers: [{ urls: ['stun:127.0.0.1:3478'] }, { username: 'u' },
    { urls: 'turn:127.0.0.1:3478', username: '1:a', credential: 'x' }, null, 5] };
  const list = usableIceServers(status);
  assert.equal(list.length, 2);
  assert.equal(describeIceServers(list), 'ICE servers: stun:127.0.0.1:3478, turn:127.0.0.1:3478');
  assert.equal(describeIceServers(usableIceServers({})), 'ICE servers: none (LAN only)');
  const renewed = usableIceServers({ ice_servers: [{ urls: ['stun:127.0.0.1:3478'] },
    { urls: 'turn:127.0.0.1:3478', username: '2:b', credential: 'y' }] });
  assert.ok(sameIceUrls(list, renewed), 'new credentials are no change');
  assert.ok(!sameIceUrls(list, list.slice(0, 1)));
  assert.equal(statusUrl(''), '/api/status');
  assert.equal(statusUrl('t&k'), '/api/status?token=t%26k');
  assert.ok(iceListStale(null, 0));
  assert.ok(!iceListStale(0, 5 * 60 * 1000));
  assert.ok(iceListStale(0, 5 * 60 * 1000 + 1));
});

test('offers of one connection share an SDP session id; a new connection has a new one', () => {
  const offer = (id, version) => `v=0\r\no=- ${id} ${version} IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n`;
  assert.equal(sdpSessionId(offer('4611731400430051336', 2)), '4611731400430051336');
  assert.equal(sdpSessionId(offer('46117', 2)), sdpSessionId(offer('46117', 3)));
  assert.notEqual(sdpSessionId(offer('46117', 2)), sdpSessionId(offer('98765', 2)));
  assert.equal(sdpSessionId('v=0\r\ns=-\r\n'), null);
  assert.equal(sdpSessionId(undefined), null);
});

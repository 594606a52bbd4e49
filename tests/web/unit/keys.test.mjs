import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SHORTCUTS, TYPING_KEYS, comboEvent, hardwareKeyEvent } from '../../../bundle/web/js/lib/keys.js';

test('a real keyboard sends named keys and combinations, not plain characters', () => {
  const none = { ctrlKey: false, altKey: false, metaKey: false, fromTextField: false };
  const cases = [
    // action, key event, expected input event (null: stays with the page)
    ['down', { ...none, key: 'a' }, null],
    ['down', { ...none, key: 'A' }, null],
    ['down', { ...none, key: ' ' }, null],
    ['down', { ...none, key: 'é' }, null],
    ['down', { ...none, key: 'Control', ctrlKey: true }, { type: 'key', action: 'down', key: 'Control' }],
    ['down', { ...none, key: 'c', ctrlKey: true }, { type: 'key', action: 'down', key: 'c' }],
    ['up', { ...none, key: 'c', ctrlKey: true }, { type: 'key', action: 'up', key: 'c' }],
    ['up', { ...none, key: 'Control' }, { type: 'key', action: 'up', key: 'Control' }],
    ['down', { ...none, key: 'Tab', altKey: true }, { type: 'key', action: 'down', key: 'Tab' }],
    ['down', { ...none, key: 'r', metaKey: true }, { type: 'key', action: 'down', key: 'r' }],
    ['down', { ...none, key: 'ArrowUp' }, { type: 'key', action: 'down', key: 'ArrowUp' }],
    ['down', { ...none, key: 'F5' }, { type: 'key', action: 'down', key: 'F5' }],
    ['down', { ...none, key: 'Enter', fromTextField: true }, null],
    ['down', { ...none, key: 'c', ctrlKey: true, fromTextField: true }, null],
    ['down', { ...none, key: 'Unidentified' }, null],
  ];
  for (const [action, event, want] of cases) {
    assert.deepEqual(hardwareKeyEvent(action, event), want, `${action} ${JSON.stringify(event)}`);
  }
});

test('shortcuts become one combo each, in the panel order', () => {
  const byId = Object.fromEntries(SHORTCUTS.map((s) => [s.id, s]));
  assert.equal(SHORTCUTS.length, new Set(SHORTCUTS.map((s) => s.id)).size, 'ids are unique');
  assert.deepEqual(comboEvent(byId['ctrl-shift-esc']), { type: 'key', action: 'combo', keys: ['Control', 'Shift', 'Escape'] });
  assert.equal(byId['ctrl-shift-esc'].label, 'Task manager');
  assert.deepEqual(comboEvent(byId['win-d']).keys, ['Meta', 'd']);
  assert.deepEqual([SHORTCUTS[0].label, SHORTCUTS.at(-1).label], ['Alt+Tab', 'Screenshot']);
  assert.deepEqual(TYPING_KEYS.map(([key]) => key).slice(0, 4), ['Enter', 'Backspace', 'Tab', 'Escape']);
  assert.deepEqual(TYPING_KEYS.at(-1), ['F11', 'F11']);
});

test('latched modifiers go with the next key as one combo, in a fixed order', async () => {
  const { latchedKeyEvent } = await import('../../../bundle/web/js/lib/keys.js');
  const cases = [
    [[], 'Tab', { type: 'key', action: 'click', key: 'Tab' }],
    [['Control'], 'c', { type: 'key', action: 'combo', keys: ['Control', 'c'] }],
    [['Shift', 'Control'], 'Escape', { type: 'key', action: 'combo', keys: ['Control', 'Shift', 'Escape'] }],
    [['Meta', 'Alt'], 'ArrowLeft', { type: 'key', action: 'combo', keys: ['Alt', 'Meta', 'ArrowLeft'] }],
  ];
  for (const [held, key, want] of cases) assert.deepEqual(latchedKeyEvent(new Set(held), key), want, `${held}+${key}`);
});

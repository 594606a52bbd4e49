// Keys the viewer sends: the shortcuts panel's combinations, the typing panel's key
// buttons, and which presses of a real keyboard go to the desktop.

const row = (id, label, ...keys) => Object.freeze({ id, label, keys: Object.freeze(keys) });

export const SHORTCUTS = Object.freeze([
  row('alt-tab', 'Alt+Tab', 'Alt', 'Tab'),
  row('alt-shift-tab', 'Alt+Shift+Tab', 'Alt', 'Shift', 'Tab'),
  row('win', 'Win', 'Meta'),
  row('win-d', 'Show desktop', 'Meta', 'd'),
  row('win-e', 'Explorer', 'Meta', 'e'),
  row('win-l', 'Lock', 'Meta', 'l'),
  row('win-r', 'Run', 'Meta', 'r'),
  row('win-tab', 'Task view', 'Meta', 'Tab'),
  row('ctrl-c', 'Copy', 'Control', 'c'),
  row('ctrl-v', 'Paste', 'Control', 'v'),
  row('ctrl-x', 'Cut', 'Control', 'x'),
  row('ctrl-z', 'Undo', 'Control', 'z'),
  row('ctrl-a', 'Select all', 'Control', 'a'),
  row('ctrl-s', 'Save', 'Control', 's'),
  row('ctrl-f', 'Find', 'Control', 'f'),
  row('ctrl-w', 'Close tab', 'Control', 'w'),
  row('ctrl-shift-t', 'Reopen tab', 'Control', 'Shift', 't'),
  row('ctrl-shift-esc', 'Task manager', 'Control', 'Shift', 'Escape'),
  row('alt-f4', 'Close window', 'Alt', 'F4'),
  row('alt-left', 'Back', 'Alt', 'ArrowLeft'),
  row('alt-right', 'Forward', 'Alt', 'ArrowRight'),
  row('escape', 'Esc', 'Escape'),
  row('enter', 'Enter', 'Enter'),
  row('tab', 'Tab', 'Tab'),
  row('f5', 'Refresh', 'F5'),
  row('f11', 'Fullscreen', 'F11'),
  row('printscreen', 'Screenshot', 'PrintScreen'),
]);

/** The typing panel's key buttons, in order: [key name, label]. */
export const TYPING_KEYS = Object.freeze([
  ['Enter', 'Enter'], ['Backspace', 'Backspace'], ['Tab', 'Tab'], ['Escape', 'Esc'],
  ['ArrowUp', '\u2191'], ['ArrowDown', '\u2193'], ['ArrowLeft', '\u2190'], ['ArrowRight', '\u2192'],
  ['Delete', 'Del'], ['Home', 'Home'], ['End', 'End'], ['PageUp', 'PgUp'], ['PageDown', 'PgDn'],
  ['F5', 'F5'], ['F11', 'F11'],
].map((pair) => Object.freeze(pair)));

/** The "combo" event of a shortcut row. */
export function comboEvent(shortcut) {
  return { type: 'key', action: 'combo', keys: [...shortcut.keys] };
}

/**
 * The input event for a real keyboard's key down or up, or null when the press stays
 * with the page: presses in text fields, and single characters typed without Control,
 * Alt or Meta (plain text goes through the typing panel).
 *   action: "down" or "up"; key: KeyboardEvent.key; fromTextField: target is a field.
 */
export function hardwareKeyEvent(action, { key, ctrlKey, altKey, metaKey, fromTextField }) {
  if (fromTextField || typeof key !== 'string' || key === '' || key === 'Unidentified') return null;
  if ([...key].length === 1 && !ctrlKey && !altKey && !metaKey) return null;
  return { type: 'key', action, key };
}

/** The typing panel's modifiers: they stay pressed for the next key or character. */
export const MODIFIERS = Object.freeze(['Control', 'Alt', 'Shift', 'Meta']);

/**
 * The event for a key button or a typed character while `held` modifiers are latched:
 * a "combo" of the modifiers (in MODIFIERS order) and the key, or a plain click.
 */
export function latchedKeyEvent(held, key) {
  const mods = MODIFIERS.filter((m) => held.has(m));
  return mods.length ? { type: 'key', action: 'combo', keys: [...mods, key] } : { type: 'key', action: 'click', key };
}

/** The labels of the latching modifier buttons. */
export const MODIFIER_LABELS = Object.freeze({ Control: 'Ctrl', Alt: 'Alt', Shift: 'Shift', Meta: 'Win' });

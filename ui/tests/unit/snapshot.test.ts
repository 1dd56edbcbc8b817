import { describe, expect, it } from 'vitest';
import {
  deafen_toggle_values,
  keyed_rooms,
  mute_toggle_values,
  rejoin_target,
  self_muted,
  server_label,
  voice_room,
  type StateSnapshot,
} from '../../src/lib/snapshot';

function snapshot(overrides: Partial<StateSnapshot>): StateSnapshot {
  return {
    connected: true,
    server: 'http://127.0.0.1:4000',
    name: 'Ada',
    rooms: [
      { id: 1, name: 'Lobby', voice_enabled: true, members: [] },
      { id: 2, name: 'Notes', voice_enabled: false, members: [] },
    ],
    muted: false,
    deafened: false,
    voice: null,
    reconnecting: null,
    rejoin_room: null,
    error: null,
    ...overrides,
  };
}

const voice = {
  room_id: 1,
  session_id: 9,
  speaking: false,
  rtt_ms: null,
  input_device: 'Mic',
  output_device: 'Speakers',
};

describe('server_label', () => {
  it.each([
    ['voice.example.org', 'voice.example.org'],
    ['https://voice.example.org', 'voice.example.org'],
    ['http://127.0.0.1:4000', '127.0.0.1'],
    ['wss://voice.example.org:443/socket?x=1#top', 'voice.example.org'],
    ['my_scheme2://host', 'host'],
    ['voice.example.org?port=:99', 'voice.example.org'],
    ['voice.example.org#:99', 'voice.example.org'],
    // The port goes only when it ends what is left once the path is gone.
    ['host:4000/path', 'host'],
    ['host:4000x', 'host:4000x'],
    ['host:', 'host:'],
    ['[::1]:4000', '[::1]'],
    ['[::1]', '[::1]'],
    ['://host', ':'],
    ['a://b://c', 'b:'],
    ['', ''],
  ])('%j gives %j', (server, label) => {
    expect(server_label(server)).toBe(label);
  });
});

describe('derived rooms', () => {
  it('finds the voice room by the voice entry', () => {
    expect(voice_room(snapshot({ voice }))?.name).toBe('Lobby');
    expect(voice_room(snapshot({ voice: { ...voice, room_id: 3 } }))).toBeNull();
    expect(voice_room(snapshot({}))).toBeNull();
    expect(voice_room(null)).toBeNull();
  });

  it('finds the rejoin target by rejoin_room', () => {
    expect(rejoin_target(snapshot({ rejoin_room: 2 }))?.name).toBe('Notes');
    expect(rejoin_target(snapshot({ rejoin_room: 7 }))).toBeNull();
    expect(rejoin_target(snapshot({}))).toBeNull();
    expect(rejoin_target(null)).toBeNull();
  });

  it.each([
    [false, false, false],
    [true, false, true],
    [false, true, true],
    [true, true, true],
  ])('self_muted with muted %s, deafened %s is %s', (muted, deafened, expected) => {
    expect(self_muted(snapshot({ muted, deafened }))).toBe(expected);
  });

  it('is not self-muted without a snapshot', () => {
    expect(self_muted(null)).toBe(false);
  });
});

describe('keyed_rooms', () => {
  it('keys rooms by id and gives a repeated id a key of its own', () => {
    const room = (id: number) => ({ id, name: `r${id}`, voice_enabled: true, members: [] });
    const rooms = [room(5), room(1), room(5), room(5)];
    const keyed = keyed_rooms(rooms);
    expect(keyed.map(({ key }) => key)).toEqual([5, 1, '5@2', '5@3']);
    expect(keyed.map(({ room }) => room)).toEqual(rooms);
  });
});

describe('toggles', () => {
  it.each([
    [
      { muted: false, deafened: false },
      { muted: true, deafened: false },
    ],
    [
      { muted: true, deafened: false },
      { muted: false, deafened: false },
    ],
    // One click undoes both.
    [
      { muted: false, deafened: true },
      { muted: false, deafened: false },
    ],
    [
      { muted: true, deafened: true },
      { muted: false, deafened: false },
    ],
  ])('Mute from %j sends %j', (current, sent) => {
    expect(mute_toggle_values(current)).toEqual(sent);
  });

  it.each([
    [
      { muted: false, deafened: false },
      { muted: false, deafened: true },
    ],
    [
      { muted: true, deafened: false },
      { muted: true, deafened: true },
    ],
    [
      { muted: false, deafened: true },
      { muted: false, deafened: false },
    ],
    [
      { muted: true, deafened: true },
      { muted: true, deafened: false },
    ],
  ])('Deafen from %j sends %j', (current, sent) => {
    expect(deafen_toggle_values(current)).toEqual(sent);
  });
});

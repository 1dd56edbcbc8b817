// Snapshots as the back end sends them, for the stand-in to play.
import { kInitialSnapshot } from './stand_in';

export const kServer = 'https://voice.example.org:8443/socket';

export function member(key: string, name: string, extra: Record<string, unknown> = {}) {
  return { key, name, muted: false, deafened: false, speaking: false, is_self: false, ...extra };
}

export const kRooms = [
  {
    id: 1,
    name: 'Lobby',
    voice_enabled: true,
    members: [member('p1', 'Ada', { is_self: true }), member('p2', 'Grace', { muted: true })],
  },
  { id: 2, name: 'Workshop', voice_enabled: true, members: [] },
  { id: 3, name: 'Notes', voice_enabled: false, members: [] },
];

export const kVoice = {
  room_id: 1,
  session_id: 77,
  speaking: false,
  rtt_ms: 23,
  input_device: 'USB Mic',
  output_device: 'Desk Speakers',
};

export function connected(extra: Record<string, unknown> = {}) {
  return {
    ...kInitialSnapshot,
    connected: true,
    server: kServer,
    name: 'Ada',
    rooms: kRooms,
    ...extra,
  };
}

export function in_voice(extra: Record<string, unknown> = {}) {
  return connected({ voice: kVoice, ...extra });
}

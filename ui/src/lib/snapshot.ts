// The back end's "state" payload and what the page derives from it.

export type RoomId = number;

export interface MemberView {
  key: string;
  name: string;
  muted: boolean;
  deafened: boolean;
  speaking: boolean;
  is_self: boolean;
}

export interface RoomView {
  id: RoomId;
  name: string;
  voice_enabled: boolean;
  members: MemberView[];
}

export interface VoiceView {
  room_id: RoomId;
  session_id: number;
  speaking: boolean;
  rtt_ms: number | null;
  input_device: string;
  output_device: string;
}

export interface ReconnectState {
  failures: number;
  reason: string;
}

export interface StateSnapshot {
  connected: boolean;
  server: string;
  name: string;
  rooms: RoomView[];
  muted: boolean;
  deafened: boolean;
  voice: VoiceView | null;
  reconnecting: ReconnectState | null;
  rejoin_room: RoomId | null;
  error: string | null;
}

export interface VoiceState {
  muted: boolean;
  deafened: boolean;
}

export const kDefaultServerAddress = 'http://127.0.0.1:4000';

// From this many failed attempts on, the reconnecting notice says it keeps trying.
export const kStillTryingFailures = 3;

// Each room with the key of its element: its id, so an update keeps the
// element. The server's list may repeat an id; a repeat gets a key of its own
// (a text, so it never equals an id) instead of breaking the list.
export function keyed_rooms(rooms: RoomView[]): { key: RoomId | string; room: RoomView }[] {
  const seen = new Set<RoomId>();
  return rooms.map((room, index) => {
    if (!seen.has(room.id)) {
      seen.add(room.id);
      return { key: room.id, room };
    }
    return { key: `${room.id}@${index}`, room };
  });
}

export function voice_room(snapshot: StateSnapshot | null): RoomView | null {
  const voice = snapshot?.voice;
  if (!snapshot || !voice) return null;
  return snapshot.rooms.find((room) => room.id === voice.room_id) ?? null;
}

export function rejoin_target(snapshot: StateSnapshot | null): RoomView | null {
  if (!snapshot || snapshot.rejoin_room === null) return null;
  return snapshot.rooms.find((room) => room.id === snapshot.rejoin_room) ?? null;
}

export function self_muted(snapshot: StateSnapshot | null): boolean {
  return snapshot !== null && (snapshot.muted || snapshot.deafened);
}

// The host part of a server address, for the sidebar's header.
export function server_label(server: string): string {
  return server
    .replace(/^\w+:\/\//, '')
    .replace(/[/?#][\s\S]*$/, '')
    .replace(/:\d+$/, '');
}

// One click on Mute while deafened undoes both.
export function mute_toggle_values(current: VoiceState): VoiceState {
  if (current.deafened) return { muted: false, deafened: false };
  return { muted: !current.muted, deafened: false };
}

export function deafen_toggle_values(current: VoiceState): VoiceState {
  return { muted: current.muted, deafened: !current.deafened };
}

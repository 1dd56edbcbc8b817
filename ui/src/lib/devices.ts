// The device list as the back end answers it, and the audio panel's view of it.

export interface DeviceInfo {
  name: string;
  is_input: boolean;
  is_default: boolean;
  sample_rate: number;
}

export const kDevicePollIntervalMs = 3000;

// Runs `task` unless its last run is still under way: a back end that is slow
// to answer gets one question at a time, not one more every poll.
export function one_at_a_time(task: () => Promise<void>): () => Promise<void> {
  let running: Promise<void> | null = null;
  return () => {
    running ??= task().finally(() => {
      running = null;
    });
    return running;
  };
}

// The first device of each name, in list order.
export function dedupe_by_name(devices: DeviceInfo[]): DeviceInfo[] {
  const seen = new Set<string>();
  return devices.filter((device) => {
    if (seen.has(device.name)) return false;
    seen.add(device.name);
    return true;
  });
}

export function devices_of(list: DeviceInfo[] | null, is_input: boolean): DeviceInfo[] {
  return dedupe_by_name((list ?? []).filter((device) => device.is_input === is_input));
}

export function default_device_label(devices: DeviceInfo[]): string {
  const fallback = devices.find((device) => device.is_default);
  return fallback ? `System default (${fallback.name})` : 'System default';
}

// A chosen device that a loaded list no longer has.
export function choice_missing(
  list: DeviceInfo[] | null,
  devices: DeviceInfo[],
  chosen: string,
): boolean {
  return list !== null && chosen !== '' && !devices.some((device) => device.name === chosen);
}

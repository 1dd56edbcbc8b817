// Device lists as the back end answers them.

export function device(name: string, is_input: boolean, is_default = false, sample_rate = 48000) {
  return { name, is_input, is_default, sample_rate };
}

export const kDevices = [
  device('Built-in Mic', true, true),
  device('USB Mic', true, false, 44100),
  device('USB Mic', true, false, 48000),
  device('Desk Speakers', false),
  device('Headset', false, true),
];

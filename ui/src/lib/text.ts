// Unicode White_Space, the same set the back end trims.
const kEdgeWhiteSpace = /^\p{White_Space}+|\p{White_Space}+$/gu;

export function trim_white_space(text: string): string {
  return text.replace(kEdgeWhiteSpace, '');
}

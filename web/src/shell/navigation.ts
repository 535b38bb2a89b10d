// A replace, so the bootstrap page leaves no history entry behind.
export function replaceLocation(url: string): void {
  window.location.replace(url);
}

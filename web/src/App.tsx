import type { ReactElement } from 'react';

export default function App(): ReactElement | null {
  return null;
}

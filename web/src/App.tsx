import type { ReactElement } from 'react';
import CloseWindowDialog from './close/CloseWindowDialog';
import BackendGate from './gate/BackendGate';
import { ThemeProvider } from './theme/ThemeProvider';

export default function App(): ReactElement {
  return (
    <ThemeProvider>
      <CloseWindowDialog />
      <BackendGate />
    </ThemeProvider>
  );
}

import Button from 'antd/es/button';
import Checkbox from 'antd/es/checkbox';
import Modal from 'antd/es/modal';
import Spin from 'antd/es/spin';
import Paragraph from 'antd/es/typography/Paragraph';
import type { ReactElement } from 'react';
import { useTranslation } from 'react-i18next';
import type { CloseAction } from './closeAction';

export interface CloseDialogViewProps {
  open: boolean;
  quitting: boolean;
  remember: boolean;
  pendingAction: CloseAction | null;
  onRememberChange: (remember: boolean) => void;
  onChoose: (action: CloseAction) => void;
}

// What the close dialog shows; CloseWindowDialog owns its state and the handshake.
export default function CloseDialogView({
  open,
  quitting,
  remember,
  pendingAction,
  onRememberChange,
  onChoose,
}: CloseDialogViewProps): ReactElement {
  const { t } = useTranslation();
  const quitText = t('desktop.closeWindow.quitApp', 'Quit App');
  const footer = quitting
    ? null
    : [
        <Button
          key="minimize"
          loading={pendingAction === 'minimize-to-tray'}
          disabled={pendingAction === 'quit'}
          onClick={() => onChoose('minimize-to-tray')}
        >
          {t('desktop.closeWindow.minimizeToTray', 'Minimize to Tray')}
        </Button>,
        <Button
          key="quit"
          type="primary"
          danger
          loading={pendingAction === 'quit'}
          disabled={pendingAction === 'minimize-to-tray'}
          onClick={() => onChoose('quit')}
        >
          {quitText}
        </Button>,
      ];

  // The dialog only closes for "Minimize to Tray", just before the window hides: a leave
  // animation would be cut there, wait without animation frames while hidden and play on the
  // next "Show Window". So it opens with its animation and closes without one.
  const leaveMotion = open ? undefined : '';

  return (
    <Modal
      open={open}
      title={quitting ? `${quitText}...` : t('desktop.closeWindow.title', 'Close Window')}
      closable={false}
      maskClosable={false}
      keyboard={false}
      footer={footer}
      transitionName={leaveMotion}
      maskTransitionName={leaveMotion}
    >
      <Paragraph type="secondary">
        {quitting ? (
          <>
            <Spin size="small" /> {quitText}...
          </>
        ) : (
          t(
            'desktop.closeWindow.description',
            'What would you like to do when closing the window? Quitting the app stops all running tasks and scheduled jobs.',
          )
        )}
      </Paragraph>
      {!quitting && (
        <Checkbox checked={remember} onChange={(event) => onRememberChange(event.target.checked)}>
          {t('desktop.closeWindow.remember', 'Remember my choice')}
        </Checkbox>
      )}
    </Modal>
  );
}

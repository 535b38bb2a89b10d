import Progress from 'antd/es/progress';
import clsx from 'clsx';
import { useState, type CSSProperties, type ReactElement } from 'react';
import { useTranslation } from 'react-i18next';
import { useTheme } from '../theme/ThemeProvider';
import styles from './BackendLoadingPage.module.css';
import { isFailure, type GateStatus } from './gateStatus';

export interface BackendLoadingPageProps {
  status: GateStatus;
  elapsed: number;
  totalSec: number;
  errorMessage: string;
  onRetry: () => void;
}

const brandColor = '#ff7f16';
const errorColor = '#ff4d4f';
const trailColorDark = 'rgba(255,255,255,0.06)';
const trailColorLight = 'rgba(0,0,0,0.04)';
// A failure draws the whole ring in the error colour: an orange stroke would hide the
// failure (a timeout's full ring reads as done), and an error at 0s has no stroke at all.
const trailColorFailed = 'rgba(255,77,79,0.2)';

function ringColors(failed: boolean, isDark: boolean): { stroke: string; trail: string } {
  if (failed) return { stroke: errorColor, trail: trailColorFailed };
  return { stroke: brandColor, trail: isDark ? trailColorDark : trailColorLight };
}

const pageStyle = {
  '--velmor-brand-color': brandColor,
  '--velmor-error-color': errorColor,
} as CSSProperties;

export default function BackendLoadingPage({
  status,
  elapsed,
  totalSec,
  errorMessage,
  onRetry,
}: BackendLoadingPageProps): ReactElement {
  const { t } = useTranslation();
  const { isDark } = useTheme();
  const failed = isFailure(status);
  const percent = Math.min(Math.round((elapsed / totalSec) * 100), 100);
  const ring = ringColors(failed, isDark);
  const showDetails = failed && errorMessage !== '';
  const [detailsOpen, setDetailsOpen] = useState(false);
  // A details element shown again after a retry starts closed: the open state is dropped in
  // the render that hides it.
  const [detailsShown, setDetailsShown] = useState(showDetails);
  if (detailsShown !== showDetails) {
    setDetailsShown(showDetails);
    if (!showDetails) setDetailsOpen(false);
  }

  let statusText: string;
  if (status === 'error') {
    statusText = t('startup.error', 'Backend failed to start.');
  } else if (status === 'timeout') {
    statusText = t('startup.timeout', 'Backend failed to start within {{seconds}} seconds.', {
      seconds: elapsed,
    });
  } else if (status === 'checking' && elapsed === 0) {
    statusText = t('startup.starting', 'Starting backend...');
  } else {
    // "ready" lasts only until the console replaces this page.
    statusText = t('startup.checking', 'Connecting to backend...');
  }

  return (
    <div className={clsx(styles.page, isDark ? styles.pageDark : styles.pageLight)} style={pageStyle}>
      <div className={clsx(styles.card, detailsOpen && styles.cardExpanded)}>
        {/* A block of its own, so the ring sits below the logo rather than beside it. */}
        <div>
          <img className={styles.logo} src="/velmor.png" alt="Velmor" />
        </div>
        <Progress
          type="dashboard"
          percent={percent}
          status={failed ? 'exception' : 'active'}
          strokeColor={ring.stroke}
          trailColor={ring.trail}
          gapPosition="bottom"
          size={160}
          strokeWidth={8}
          format={() => <span className={styles.progressLabel}>{elapsed}s</span>}
        />
        <p className={clsx(styles.statusText, failed && styles.failedText)}>{statusText}</p>
        {failed && (
          <>
            <p className={styles.hint}>
              {status === 'error'
                ? t(
                    'startup.errorHint',
                    'The backend process could not be launched. Check application logs for details.',
                  )
                : t(
                    'startup.timeoutHint',
                    'Backend failed to start. Please retry, or check application logs for details.',
                  )}
            </p>
            {showDetails && (
              <details
                className={styles.details}
                onToggle={(event) => setDetailsOpen(event.currentTarget.open)}
              >
                <summary className={styles.summary}>
                  {t('startup.errorDetails', 'Show error details')}
                </summary>
                <pre className={styles.errorDetails}>{errorMessage}</pre>
              </details>
            )}
            <button type="button" className={styles.retryButton} onClick={onRetry}>
              {t('startup.retry', 'Retry')}
            </button>
          </>
        )}
      </div>
    </div>
  );
}

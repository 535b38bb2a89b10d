import { fireEvent, render, screen, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import i18n from '../i18n';
import { ThemeProvider } from '../theme/ThemeProvider';
import styles from './BackendLoadingPage.module.css';
import BackendLoadingPage, { type BackendLoadingPageProps } from './BackendLoadingPage';

function renderPage(props: Partial<BackendLoadingPageProps> = {}) {
  const onRetry = vi.fn();
  const view = render(
    <BackendLoadingPage
      status="checking"
      elapsed={0}
      totalSec={180}
      errorMessage=""
      onRetry={onRetry}
      {...props}
    />,
  );
  return { ...view, onRetry, root: view.container.firstElementChild as HTMLElement };
}

beforeEach(async () => {
  await i18n.changeLanguage('en');
});

describe('BackendLoadingPage by state', () => {
  const timeoutHint =
    'Backend failed to start. Please retry, or check application logs for details.';
  const errorHint =
    'The backend process could not be launched. Check application logs for details.';
  const trace = 'backend exited with status 1\nModuleNotFoundError: fastapi';

  // status, elapsed, errorMessage, status line, hint (null: not a failure), ring percent
  it.each([
    ['checking', 0, '', 'Starting backend...', null, '0'],
    ['checking', 12, '', 'Connecting to backend...', null, '7'],
    ['ready', 3, '', 'Connecting to backend...', null, '2'],
    ['timeout', 183, '', 'Backend failed to start within 183 seconds.', timeoutHint, '100'],
    ['error', 4, trace, 'Backend failed to start.', errorHint, '2'],
  ] as const)(
    '%s at %is',
    (status, elapsed, errorMessage, text, hint, percent) => {
      const { onRetry, root } = renderPage({ status, elapsed, errorMessage });
      const failed = hint !== null;

      const ring = screen.getByRole('progressbar');
      expect(ring).toHaveAttribute('aria-valuenow', percent);
      expect(ring).toHaveClass(failed ? 'ant-progress-status-exception' : 'ant-progress-status-active');
      expect(ring.querySelector('.ant-progress-circle')).not.toBeNull();
      const label = within(ring).getByText(`${elapsed}s`);
      expect(label).toHaveClass(styles.progressLabel);

      const statusLine = screen.getByText(text);
      expect(statusLine.tagName).toBe('P');
      expect(statusLine).toHaveClass(styles.statusText);
      expect(statusLine.classList.contains(styles.failedText)).toBe(failed);

      const hintLine = root.querySelector(`.${styles.hint}`);
      expect(hintLine?.textContent ?? null).toBe(hint);

      const details = root.querySelector('details');
      expect(details !== null).toBe(errorMessage !== '');
      if (details) {
        expect(details).toHaveClass(styles.details);
        expect(details).not.toHaveAttribute('open');
        const summary = within(details).getByText('Show error details');
        expect(summary.tagName).toBe('SUMMARY');
        expect(summary).toHaveClass(styles.summary);
        const pre = details.querySelector('pre') as HTMLElement;
        expect(pre).toHaveClass(styles.errorDetails);
        expect(pre.textContent).toBe(errorMessage);
      }

      const retry = screen.queryByRole('button', { name: 'Retry' });
      expect(retry !== null).toBe(failed);
      if (retry) {
        expect(retry).toHaveAttribute('type', 'button');
        expect(retry).toHaveClass(styles.retryButton);
        fireEvent.click(retry);
        expect(onRetry).toHaveBeenCalledTimes(1);
      }
    },
  );
});

describe('BackendLoadingPage layout', () => {
  it('shows the logo in a card inside the page root carrying the brand colours', () => {
    const { root } = renderPage();

    expect(root).toHaveClass(styles.page);
    expect(root.style.getPropertyValue('--velmor-brand-color')).toBe('#ff7f16');
    expect(root.style.getPropertyValue('--velmor-error-color')).toBe('#ff4d4f');
    const card = root.firstElementChild as HTMLElement;
    expect(card).toHaveClass(styles.card);
    const logo = within(card).getByRole('img', { name: 'Velmor' });
    expect(logo).toHaveAttribute('src', '/velmor.png');
    expect(logo).toHaveClass(styles.logo);
    expect(document.querySelectorAll('img')).toHaveLength(1);
  });

  it.each([
    ['light', styles.pageLight, 'rgba(0,0,0,0.04)'],
    ['dark', styles.pageDark, 'rgba(255,255,255,0.06)'],
  ])('draws the %s theme', (mode, pageClass, trail) => {
    window.localStorage.setItem('velmor-theme', mode);
    const { container } = render(
      <ThemeProvider>
        <BackendLoadingPage status="checking" elapsed={90} totalSec={180} errorMessage="" onRetry={() => {}} />
      </ThemeProvider>,
    );

    const root = container.firstElementChild as HTMLElement;
    expect(root.className.split(' ').sort()).toEqual([styles.page, pageClass].sort());
    const ring = screen.getByRole('progressbar');
    expect(ring.querySelector('.ant-progress-inner')).toHaveStyle({ width: '160px', height: '160px' });
    const trailCircle = ring.querySelector('.ant-progress-circle-trail') as SVGElement;
    expect(trailCircle).toHaveAttribute('stroke', trail);
    expect(trailCircle).toHaveAttribute('stroke-width', '8');
    const path = ring.querySelector('.ant-progress-circle-path') as SVGElement;
    expect(path.style.stroke).toBe('#ff7f16');
  });
});

describe('BackendLoadingPage ring', () => {
  const brand = '#ff7f16';
  const failure = '#ff4d4f';
  const failureTrail = 'rgba(255,77,79,0.2)';

  // status, elapsed, theme, stroke, trail
  it.each([
    ['checking', 90, 'light', brand, 'rgba(0,0,0,0.04)'],
    ['checking', 90, 'dark', brand, 'rgba(255,255,255,0.06)'],
    ['timeout', 180, 'light', failure, failureTrail],
    ['timeout', 180, 'dark', failure, failureTrail],
    ['error', 0, 'light', failure, failureTrail],
    ['error', 7, 'dark', failure, failureTrail],
  ] as const)('%s at %is in the %s theme is drawn %s on %s', (status, elapsed, mode, stroke, trail) => {
    window.localStorage.setItem('velmor-theme', mode);
    render(
      <ThemeProvider>
        <BackendLoadingPage
          status={status}
          elapsed={elapsed}
          totalSec={180}
          errorMessage="boom"
          onRetry={() => {}}
        />
      </ThemeProvider>,
    );

    const ring = screen.getByRole('progressbar');
    const path = ring.querySelector('.ant-progress-circle-path') as SVGElement;
    expect(path.style.stroke).toBe(stroke);
    expect(ring.querySelector('.ant-progress-circle-trail')).toHaveAttribute('stroke', trail);
  });
});

describe('BackendLoadingPage error details', () => {
  const toggle = (details: HTMLDetailsElement, open: boolean) => {
    details.open = open;
    fireEvent(details, new Event('toggle'));
  };

  it('mark the card expanded while they are open, and start closed after a retry', () => {
    const props = { elapsed: 3, totalSec: 180, errorMessage: 'boom', onRetry: () => {} };
    const { container, rerender } = render(<BackendLoadingPage status="error" {...props} />);
    const card = () => container.querySelector(`.${styles.card}`) as HTMLElement;
    const details = () => container.querySelector('details') as HTMLDetailsElement;
    expect(card()).not.toHaveClass(styles.cardExpanded);

    toggle(details(), true);
    expect(card()).toHaveClass(styles.cardExpanded);
    toggle(details(), false);
    expect(card()).not.toHaveClass(styles.cardExpanded);

    toggle(details(), true);
    rerender(<BackendLoadingPage status="checking" {...props} errorMessage="" />);
    expect(card()).not.toHaveClass(styles.cardExpanded);
    rerender(<BackendLoadingPage status="error" {...props} />);
    expect(details()).not.toHaveAttribute('open');
    expect(card()).not.toHaveClass(styles.cardExpanded);
  });
});

const en = {
  startup: {
    starting: 'Starting backend...',
    checking: 'Connecting to backend...',
    error: 'Backend failed to start.',
    errorHint: 'The backend process could not be launched. Check application logs for details.',
    errorDetails: 'Show error details',
    timeout: 'Backend failed to start within {{seconds}} seconds.',
    timeoutHint: 'Backend failed to start. Please retry, or check application logs for details.',
    retry: 'Retry',
  },
  desktop: {
    closeWindow: {
      title: 'Close Window',
      description:
        'What would you like to do when closing the window? Quitting the app stops all running tasks and scheduled jobs.',
      remember: 'Remember my choice',
      minimizeToTray: 'Minimize to Tray',
      quitApp: 'Quit App',
      showWindow: 'Show Window',
      preference: 'Close Window',
      askEveryTime: 'Ask every time',
    },
  },
};

export default en;

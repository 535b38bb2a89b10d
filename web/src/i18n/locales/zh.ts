import type en from './en';

const zh: typeof en = {
  startup: {
    starting: '正在启动后端服务...',
    checking: '正在连接后端...',
    error: '后端服务启动失败。',
    errorHint: '无法启动后端进程，请检查应用日志了解详情。',
    errorDetails: '显示错误详情',
    timeout: '后端服务在 {{seconds}} 秒内未能启动。',
    timeoutHint: '后端启动失败，请重试，或检查应用日志了解详情。',
    retry: '重试',
  },
  desktop: {
    closeWindow: {
      title: '关闭窗口',
      description: '关闭窗口时您希望执行什么操作？退出应用将停止所有正在运行的任务和定时任务。',
      remember: '记住我的选择',
      minimizeToTray: '最小化到托盘',
      quitApp: '退出应用',
      showWindow: '显示窗口',
      preference: '关闭窗口',
      askEveryTime: '每次询问',
    },
  },
};

export default zh;

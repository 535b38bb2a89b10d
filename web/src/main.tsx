import './i18n';
import { createRoot } from 'react-dom/client';
import App from './App';
import './styles/base.css';

const container = document.getElementById('root');
if (container) {
  createRoot(container).render(<App />);
}

import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';

// The shell loads the desktop entry from this port in development builds.
const devServerPort = 5173;
// The program's version has one source, the CMake project; its builds pass it in.
const version = process.env.VELMOR_VERSION ?? '';

export default defineConfig({
  plugins: [react()],
  base: '/',
  define: { 'import.meta.env.VELMOR_VERSION': JSON.stringify(version) },
  server: {
    port: devServerPort,
    strictPort: true,
    host: '127.0.0.1',
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    // No data: URLs: the page's policy refuses them for fonts.
    assetsInlineLimit: 0,
    // The oldest engine the program runs on: Safari 14 (macOS 11).
    target: ['safari14', 'es2020'],
    // The page is embedded and loaded from memory: one bundle, and the close dialog in a
    // chunk of its own, loaded with the first close request.
    chunkSizeWarningLimit: 700,
  },
  test: {
    environment: 'jsdom',
    setupFiles: ['./src/test/setup.ts'],
    include: ['src/**/*.test.{ts,tsx}'],
    restoreMocks: true,
    // The first test of a file also loads React and antd: on a busy two-core machine that
    // alone can take longer than the default 5 s.
    testTimeout: 30000,
  },
});

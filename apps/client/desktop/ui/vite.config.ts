/// <reference types="vitest/config" />
import { resolve } from 'node:path';
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';
import { contentSecurityPolicy } from './csp';

// The build output becomes the native program's embedded asset table, so the
// file names must stay predictable: entries "main" and "widget", one shared
// "core" chunk with the framework and the bridge, and page chunks named after
// their page. Both the native program and a plain browser serve them from the
// root of their origin.
export default defineConfig({
  base: '/',
  plugins: [
    react(),
    tailwindcss(),
    contentSecurityPolicy(() => ({
      apiUrl: process.env.VITE_KESTRIN_API_URL,
      hostedAuthUrl: process.env.VITE_KESTRIN_HOSTED_AUTH_URL,
      analyticsUrl: process.env.VITE_KESTRIN_ANALYTICS_URL,
      testConnect: process.env.KESTRIN_UI_TEST_CONNECT_SRC,
    })),
  ],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    sourcemap: false,
    rolldownOptions: {
      input: {
        main: resolve(import.meta.dirname, 'index.html'),
        widget: resolve(import.meta.dirname, 'widget.html'),
      },
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
        codeSplitting: {
          groups: [
            {
              name: 'core',
              test: /node_modules[\\/](react|react-dom|scheduler|react-router|zustand|cookie|set-cookie-parser)[\\/]|src[\\/]bridge[\\/]/,
            },
          ],
        },
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/test/setup.ts'],
    restoreMocks: true,
    testTimeout: 30_000,
    // The services log every call; show that only for a failing test.
    silent: 'passed-only',
  },
});

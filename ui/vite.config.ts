import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The shell embeds exactly three files under fixed names, so nothing else
// may be written and the names never change with the content.
export default defineConfig({
  plugins: [react()],
  publicDir: false,
  build: {
    outDir: "dist",
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    rolldownOptions: {
      output: {
        entryFileNames: "assets/index-DqU0V9AP.js",
        chunkFileNames: "assets/index-DqU0V9AP-[name].js",
        assetFileNames: "assets/index-CLzTrO5X[extname]",
      },
    },
  },
});

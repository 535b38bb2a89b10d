// The page's lint: TypeScript's recommended rules and React's rules of hooks.
// Warnings fail too (npm test runs with --max-warnings 0).
import reactHooks from "eslint-plugin-react-hooks";
import { defineConfig } from "eslint/config";
import tseslint from "typescript-eslint";

export default defineConfig([
  // The console kit in sdk/ has its own checks (its npm test).
  { ignores: ["dist/**", "node_modules/**", "sdk/**"] },
  tseslint.configs.recommended,
  reactHooks.configs.flat.recommended,
  {
    files: ["**/*.{ts,tsx}"],
    rules: {
      "react-hooks/exhaustive-deps": "error",
    },
  },
]);

import tailwindcss from "tailwindcss";
import oklab from "@csstools/postcss-oklab-function";

// The embedded shell runs an older Chromium without oklch(): colours are
// written as oklch in the sources and emitted as plain sRGB.
export default {
  plugins: [tailwindcss(), oklab({ preserve: false })],
};

// The script both documents share: settings store, translations and the generated
// utility classes.
import "../styles/tailwind.css";

export * from "./settings";
export { default as i18n, LANGUAGES, setDocumentLanguage, translations } from "./i18n";

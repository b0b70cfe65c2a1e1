// The interface's typefaces, bundled with it and served from the application
// itself (the page's policy allows fonts from 'self' only): Inter for text in
// the weights the pages use, JetBrains Mono for code. Latin and Latin
// Extended cover the interface's own words; other scripts fall back to the
// system's fonts.
import '@fontsource/inter/latin-400.css';
import '@fontsource/inter/latin-500.css';
import '@fontsource/inter/latin-600.css';
import '@fontsource/inter/latin-700.css';
import '@fontsource/inter/latin-ext-400.css';
import '@fontsource/inter/latin-ext-500.css';
import '@fontsource/inter/latin-ext-600.css';
import '@fontsource/inter/latin-ext-700.css';
import '@fontsource/jetbrains-mono/latin-400.css';

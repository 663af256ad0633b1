/// <reference types="vite/client" />

declare const __VORLAN_ACCOUNT_URL__: string;
declare const __VORLAN_ACCOUNT_KEY__: string;

// Values fixed when the interface is built.

export const PRODUCT_NAME = "Vorlan";

/** The account service's project address; empty when the build has none. */
export const ACCOUNT_URL: string = __VORLAN_ACCOUNT_URL__;
/** The account service's publishable client key; empty when the build has none. */
export const ACCOUNT_KEY: string = __VORLAN_ACCOUNT_KEY__;

/** Where the e-mail links of the account service lead back into the program. */
export const AUTH_VERIFY_REDIRECT = "vorlan://auth/verify";
export const AUTH_RESET_REDIRECT = "vorlan://auth/reset";

/** The product's privacy notice on its web site; opened in the system browser. */
export const PRIVACY_URL = "https://vorlan.app/privacy";

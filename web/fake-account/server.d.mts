export const FAKE_PUBLISHABLE_KEY: string;

export interface LoggedRequest {
  method: string;
  path: string;
  query: Record<string, string>;
  clientInfo: string | null;
  body: any;
}

/** A mail the service sent: the recovery or sign-up confirmation mail with the link the user follows. */
export interface SentMail {
  to: string;
  type: "recovery" | "signup";
  link: string;
}

export interface FakeAccountService {
  url: string;
  key: string;
  addUser(user: { email: string; password: string; confirmed?: boolean; display_name?: string | null }): string;
  profileOf(id: string): { id: string; display_name: string | null } | null;
  issueVerifyToken(email: string, type?: string): string;
  failRoute(method: string, path: string, status: number): void;
  delayRoute(method: string, path: string, ms: number): void;
  clearFailures(): void;
  log: LoggedRequest[];
  mails: SentMail[];
  close(): Promise<void>;
}

export function startFakeAccountService(options?: { port?: number; key?: string; tokenLifetime?: number; onSignUp?: (email: string, tokenHash: string) => void; onMail?: (mail: SentMail) => void }): Promise<FakeAccountService>;

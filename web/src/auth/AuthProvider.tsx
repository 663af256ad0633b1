// The account context: who is signed in to the optional account service.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type { Session, SupabaseClient } from "@supabase/supabase-js";
import { AUTH_RESET_REDIRECT, AUTH_VERIFY_REDIRECT } from "../config";
import {
  NOT_CONFIGURED_ERROR,
  accountLinksOf,
  errorText,
  fetchProfile,
  getAccountClient,
  toUserView,
  type UserView,
} from "./client";
import { AccountLinks } from "./pending";

export type AuthStatus = "loading" | "authenticated" | "anonymous";

export interface OpResult {
  error: string | null;
}

export interface AuthContextValue {
  status: AuthStatus;
  session: Session | null;
  user: UserView | null;
  isConfigured: boolean;
  /** The account client itself, for the pages' own calls (verify, new password); null when none. */
  client: SupabaseClient | null;
  signIn(email: string, password: string): Promise<OpResult>;
  signUp(email: string, password: string, displayName: string): Promise<OpResult>;
  signOut(): Promise<OpResult>;
  resetPassword(email: string): Promise<OpResult>;
  updateProfile(change?: { displayName?: string }): Promise<OpResult>;
  refreshProfile(): Promise<OpResult>;
}

interface AuthState {
  status: AuthStatus;
  session: Session | null;
  user: UserView | null;
}

const AuthContext = createContext<AuthContextValue | null>(null);

const INITIAL: AuthState = { status: "loading", session: null, user: null };

async function attempt(op: () => PromiseLike<{ error: unknown }>): Promise<OpResult> {
  try {
    const { error } = await op();
    return { error: errorText(error) };
  } catch (err) {
    return { error: errorText(err) ?? "Unknown error" };
  }
}

export interface AuthProviderProps {
  children: ReactNode;
  /** The account client; defaults to the one built into this interface. */
  client?: SupabaseClient | null;
}

export function AuthProvider({ children, client: given }: AuthProviderProps) {
  const client = useMemo(() => (given === undefined ? getAccountClient() : given), [given]);
  const [state, setState] = useState<AuthState>(INITIAL);
  const stateRef = useRef(state);
  stateRef.current = state;
  // Every change of session starts a new epoch. A profile read, or the start-up read,
  // only writes while its epoch is still current, so a late answer for an older
  // session can never bring a signed-out user back.
  const epoch = useRef(0);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    if (!client) {
      setState({ status: "anonymous", session: null, user: null });
      return () => {
        alive.current = false;
      };
    }
    const startEpoch = epoch.current;
    const current = (e: number) => alive.current && epoch.current === e;

    void (async () => {
      let session: Session | null = null;
      try {
        const { data } = await client.auth.getSession();
        session = data.session;
      } catch (err) {
        console.warn("[vorlan] session read failed:", errorText(err));
      }
      if (!current(startEpoch)) return;
      if (session) {
        const profile = await fetchProfile(client, session.user.id);
        if (!current(startEpoch)) return;
        setState({ status: "authenticated", session, user: toUserView(session.user, profile) });
      } else {
        setState({ status: "anonymous", session: null, user: null });
      }
    })();

    const { data } = client.auth.onAuthStateChange((_event, session) => {
      if (!alive.current) return;
      const changeEpoch = ++epoch.current;
      if (!session) {
        setState({ status: "anonymous", session: null, user: null });
        return;
      }
      setState({ status: "authenticated", session, user: toUserView(session.user, null) });
      // Read the profile outside the library's callback, which runs under its lock.
      setTimeout(() => {
        if (!current(changeEpoch)) return;
        void fetchProfile(client, session.user.id).then((profile) => {
          if (!current(changeEpoch)) return;
          setState({ status: "authenticated", session, user: toUserView(session.user, profile) });
        });
      }, 0);
    });

    return () => {
      alive.current = false;
      data.subscription.unsubscribe();
    };
  }, [client]);

  const refreshProfile = useCallback(async (): Promise<OpResult> => {
    const session = stateRef.current.session;
    if (!client || !session) return { error: null };
    const readEpoch = epoch.current;
    const profile = await fetchProfile(client, session.user.id);
    if (!alive.current || epoch.current !== readEpoch) return { error: null };
    setState((prev) =>
      prev.session && prev.session.user.id === session.user.id
        ? { ...prev, user: toUserView(prev.session.user, profile) }
        : prev,
    );
    return { error: null };
  }, [client]);

  const value = useMemo<AuthContextValue>(() => {
    const notConfigured = async (): Promise<OpResult> => ({ error: NOT_CONFIGURED_ERROR });
    if (!client) {
      return {
        ...state,
        isConfigured: false,
        client: null,
        signIn: notConfigured,
        signUp: notConfigured,
        signOut: notConfigured,
        resetPassword: notConfigured,
        updateProfile: async () => ({ error: "not_authenticated" }),
        refreshProfile: notConfigured,
      };
    }
    // A client made elsewhere keeps its own verifier; its links are still bound by state.
    const links = accountLinksOf(client) ?? new AccountLinks();
    return {
      ...state,
      isConfigured: true,
      client,
      signIn: (email, password) => attempt(() => client.auth.signInWithPassword({ email, password })),
      signUp: (email, password, displayName) =>
        attempt(() =>
          links.request("signup", AUTH_VERIFY_REDIRECT, (returnTo) =>
            client.auth.signUp({
              email,
              password,
              options: { data: { display_name: displayName }, emailRedirectTo: returnTo },
            }),
          ),
        ),
      signOut: () => attempt(() => client.auth.signOut()),
      resetPassword: (email) =>
        attempt(() =>
          links.request("recovery", AUTH_RESET_REDIRECT, (returnTo) =>
            client.auth.resetPasswordForEmail(email, { redirectTo: returnTo }),
          ),
        ),
      updateProfile: async (change) => {
        const session = stateRef.current.session;
        if (!session) return { error: "not_authenticated" };
        if (!change || change.displayName === undefined) return { error: null };
        const result = await attempt(() =>
          client.from("profiles").update({ display_name: change.displayName }).eq("id", session.user.id),
        );
        if (result.error) return result;
        await refreshProfile();
        return { error: null };
      },
      refreshProfile,
    };
  }, [client, state, refreshProfile]);

  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}

export function useAuth(): AuthContextValue {
  const value = useContext(AuthContext);
  if (!value) throw new Error("useAuth must be used inside <AuthProvider>");
  return value;
}

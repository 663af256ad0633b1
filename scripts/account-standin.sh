# The account service this build talks to: the stand-in of web/fake-account on loopback, since
# no hosted one is reachable here. Sourced by scripts/run (which starts it beside the program)
# and scripts/test (whose account tests start it on this port). The key is the stand-in's public
# client key, not a secret.
VORLAN_STANDIN_ACCOUNT_PORT=54329
VORLAN_STANDIN_ACCOUNT_KEY=sb_publishable_fakeKeyForLocalTests_0123456789
account_options=(
  "-DVORLAN_ACCOUNT_URL=http://127.0.0.1:$VORLAN_STANDIN_ACCOUNT_PORT"
  "-DVORLAN_ACCOUNT_KEY=$VORLAN_STANDIN_ACCOUNT_KEY"
)

# Test-only TURN settings shared by the harness scripts and the driver.
# These are throw-away credentials of a relay that lives only inside the test's
# own network namespace.
TV_TURN_PORT=3478
TV_TURNS_PORT=5349
TV_TURN_USER=tvtest
TV_TURN_PASS=tvtest-secret
TV_TURN_REALM=torvelvey.test
export TV_TURN_PORT TV_TURNS_PORT TV_TURN_USER TV_TURN_PASS TV_TURN_REALM

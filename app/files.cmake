# File transfer hashes with OpenSSL's SHA-256.
target_link_libraries(vorlan_app_core PUBLIC OpenSSL::Crypto)

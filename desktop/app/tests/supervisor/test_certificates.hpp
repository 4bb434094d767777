// Throw-away certificates of the record tests, with the SHA-256 of their DER bytes.
#pragma once

#include <string_view>

namespace orbivel_desktop::testing {

inline constexpr std::string_view kAgentCertificate =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBfzCCASWgAwIBAgIUfjpp5t8wINdbzEHEcW3749G/fnkwCgYIKoZIzj0EAwIw\n"
    "FTETMBEGA1UEAwwKYWdlbnQtdGVzdDAeFw0yNjEyMTYxNDE2MTVaFw0zNjEyMTMx\n"
    "NDE2MTVaMBUxEzARBgNVBAMMCmFnZW50LXRlc3QwWTATBgcqhkjOPQIBBggqhkjO\n"
    "PQMBBwNCAATE/mzTnUSv+MPN8rBXPUKvrCWLPJ41Gdb31PEImfCJna21591KJaAX\n"
    "HDIQ3lyuy6aGa0M5azPknjis0f2a9fK7o1MwUTAdBgNVHQ4EFgQUmQj1HoFwsvdT\n"
    "F0TtDt1jXYYJp50wHwYDVR0jBBgwFoAUmQj1HoFwsvdTF0TtDt1jXYYJp50wDwYD\n"
    "VR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNIADBFAiEAj19HQgdryZqnkt6PGled\n"
    "EI/6aZuOZQtVI665m2/Fyw0CIEhJo6jMzgG9VcA81UxZH9p/VEyoQd+HFhnQeMFv\n"
    "eDHv\n"
    "-----END CERTIFICATE-----\n";
inline constexpr std::string_view kAgentFingerprint =
    "008bb002f43be0b05d83c6c22b2051b6d5b5537d6eddb5618718ac113f75056f";
inline constexpr std::string_view kAgentKey =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgofzsNfZwYQlG9/2Q\n"
    "VEO1SD3fbDwXWTED3abPhN5K/uehRANCAATE/mzTnUSv+MPN8rBXPUKvrCWLPJ41\n"
    "Gdb31PEImfCJna21591KJaAXHDIQ3lyuy6aGa0M5azPknjis0f2a9fK7\n"
    "-----END PRIVATE KEY-----\n";
inline constexpr std::string_view kOtherCertificate =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBdjCCARugAwIBAgIUb+aLv6KqKCUDS6lOwxyN3q/VKWQwCgYIKoZIzj0EAwIw\n"
    "EDEOMAwGA1UEAwwFb3RoZXIwHhcNMjYxMjE2MTQxNjE1WhcNMzYxMjEzMTQxNjE1\n"
    "WjAQMQ4wDAYDVQQDDAVvdGhlcjBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABKMA\n"
    "vCRugqa1xXCnBQsPOB4RhOmjPOpCV2ETG3q/67eexrteDVjdGNvV/7lNFaggdoF3\n"
    "u0Ry9n9Em7GzFZDwXP6jUzBRMB0GA1UdDgQWBBSyc/VEdzWgU+DruQG6hkbVT/e9\n"
    "ejAfBgNVHSMEGDAWgBSyc/VEdzWgU+DruQG6hkbVT/e9ejAPBgNVHRMBAf8EBTAD\n"
    "AQH/MAoGCCqGSM49BAMCA0kAMEYCIQC8zQMDgT04LVhd3osAJB3J/QLCgGP6PlE+\n"
    "OmG/tGhzNAIhAOlHXaMCyjYcbYRdMF5vLvGskeHHk/Dxvqymr761yrxW\n"
    "-----END CERTIFICATE-----\n";
inline constexpr std::string_view kOtherFingerprint =
    "9b997deed6cdd939bdc4eb5d0d8785e14b25922c36f4cf65d73337c8ffe614cf";

}  // namespace orbivel_desktop::testing

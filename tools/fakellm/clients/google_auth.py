#!/usr/bin/python3
# Refreshes a credential with Google's own client against fakellm's /token:
#
#   SSL_CERT_FILE=<dir>/ca.pem google_auth.py <dir>/service-account.json|<dir>/user-login.json
#
# Prints "token ok <kind>" once a token came back.
import json
import os
import sys

import google.auth.transport.requests
import google.oauth2.credentials
import google.oauth2.service_account

path = sys.argv[1]
with open(path) as f:
    info = json.load(f)
scope = ["https://www.googleapis.com/auth/cloud-platform"]
if info.get("type") == "service_account":
    cred = google.oauth2.service_account.Credentials.from_service_account_info(info, scopes=scope)
else:
    cred = google.oauth2.credentials.Credentials(
        None, refresh_token=info["refresh_token"], token_uri=info["token_uri"],
        client_id=info["client_id"], client_secret=info["client_secret"], scopes=scope)
if os.environ.get("SSL_CERT_FILE"):
    os.environ["REQUESTS_CA_BUNDLE"] = os.environ["SSL_CERT_FILE"]
cred.refresh(google.auth.transport.requests.Request())
if not cred.token:
    sys.exit("no token")
print("token ok", info.get("type"))

#!/usr/bin/env python3
"""Prints an -rpcauth line for a user: the password is kept only as a salted HMAC-SHA-256."""
import argparse
import hmac
import secrets


def main():
    parser = argparse.ArgumentParser(description="Create an -rpcauth line for the node's configuration.")
    parser.add_argument("username", help="the user name for RPC authentication")
    parser.add_argument("password", nargs="?", help="leave empty to generate a random password")
    args = parser.parse_args()

    password = args.password if args.password else secrets.token_hex(32)
    salt = secrets.token_hex(16)
    password_hmac = hmac.new(salt.encode("utf-8"), password.encode("utf-8"), "sha256").hexdigest()
    print(f"rpcauth={args.username}:{salt}${password_hmac}")
    print(f"Your password:\n{password}")


if __name__ == "__main__":
    main()

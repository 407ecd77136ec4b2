; (the credential names)

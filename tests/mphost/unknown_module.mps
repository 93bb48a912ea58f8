create memory "Third Module"

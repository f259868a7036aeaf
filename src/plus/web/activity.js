// Team activity: who did what, newest first.
import { register } from '../plugins.js';

register({});
